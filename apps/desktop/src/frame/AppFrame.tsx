import { Outlet } from "@tanstack/react-router";
import { DownloadSheet } from "./DownloadSheet";
import { PendingMark, usePendingNavigation } from "./PendingScreen";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateBar } from "./UpdateBar";

export function AppFrame() {
  const pending = usePendingNavigation();
  return (
    <>
      <TitleBar />
      <UpdateBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main aria-busy={pending || undefined} className="relative flex min-w-0 flex-1 flex-col">
          <PendingMark on={pending} />
          <Outlet />
        </main>
      </div>
      <DownloadSheet />
    </>
  );
}
