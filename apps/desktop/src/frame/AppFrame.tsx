import { Outlet } from "@tanstack/react-router";
import { DownloadSheet } from "./DownloadSheet";
import { PendingMark, usePendingNavigation } from "./PendingScreen";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateBar } from "./UpdateBar";

// The screen's place; it alone follows a move's pending state, so the
// frame around it is not drawn again with every move.
function ScreenArea() {
  const pending = usePendingNavigation();
  return (
    <main aria-busy={pending || undefined} className="relative flex min-w-0 flex-1 flex-col">
      <PendingMark on={pending} />
      <Outlet />
    </main>
  );
}

export function AppFrame() {
  return (
    <>
      <TitleBar />
      <UpdateBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <ScreenArea />
      </div>
      <DownloadSheet />
    </>
  );
}
