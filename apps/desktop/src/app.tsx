import { useEffect } from "react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import { Tooltip } from "radix-ui";
import { Toaster } from "sonner";
import { useTranslations } from "use-intl";
import { crashReportDsn, platform } from "./bridge/commands";
import { installContextMenu } from "./frame/contextMenu";
import { DamagedStore } from "./frame/DamagedStore";
import { FirstScreenPending } from "./frame/PendingScreen";
import { pageDsn, startCrashReports } from "./frame/crash";
import { registerListeners } from "./frame/listeners";
import { useStoreDamage } from "./frame/storeDamage";
import { MessageProvider } from "./i18n/provider";
import { keepStored, restoreKept } from "./prefs/kept";
import { applyTheme, preferences } from "./prefs/store";
import { syncStatus } from "./query/syncStatus";
import type { AppRouter } from "./routes";

function ContextMenu() {
  const t = useTranslations("common.contextmenu");
  useEffect(() => installContextMenu(() => t("copy")), [t]);
  return null;
}

function Screens({ router }: { router: AppRouter }) {
  const damage = useStoreDamage();
  if (damage !== null) return <DamagedStore damage={damage} />;
  return (
    <>
      <RouterProvider router={router} />
      <FirstScreenPending router={router} />
    </>
  );
}

export function App({ client, router }: { client: QueryClient; router: AppRouter }) {
  return (
    <QueryClientProvider client={client}>
      <MessageProvider>
        <ContextMenu />
        <Tooltip.Provider delayDuration={0}>
          <Screens router={router} />
        </Tooltip.Provider>
        <Toaster position="bottom-right" duration={5000} visibleToasts={3} />
      </MessageProvider>
    </QueryClientProvider>
  );
}

// Steps before the first drawing; nothing here is awaited.
export function startUp(router: AppRouter): void {
  startCrashReports(platform(), router, pageDsn(crashReportDsn()));
  void registerListeners((to) => void router.navigate({ to }));
  void preferences().pull();
  void syncStatus().loadAtStart();
  applyTheme(preferences().get().theme);
  // The program's copy first: a sign-out cut short may have left the storage
  // without the preferences; then the program learns the page's own.
  void restoreKept().then((back) => {
    if (back) preferences().reload();
    keepStored();
  });
}
