import { Outlet } from "@tanstack/react-router";
import { DownloadSheet } from "./DownloadSheet";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { UpdateBar } from "./UpdateBar";

export function AppFrame() {
  return (
    <>
      <TitleBar />
      <UpdateBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main className="flex min-w-0 flex-1 flex-col">
          <Outlet />
        </main>
      </div>
      <DownloadSheet />
    </>
  );
}
