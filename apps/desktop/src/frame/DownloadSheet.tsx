import { Dialog, VisuallyHidden } from "radix-ui";
import { useFormatter, useTranslations } from "use-intl";
import { useDictionaryStatus } from "../query/syncStatus";
import { downloadPercent, sheetOpen, waitsForRestart } from "./syncPercent";

export function DownloadSheet() {
  const t = useTranslations("common.syncProgress");
  const format = useFormatter();
  const status = useDictionaryStatus();
  const installing = status.phase === "installing";
  const waiting = waitsForRestart(status);
  const percent = waiting ? 100 : downloadPercent(status);
  const line = waiting
    ? t("restartRepairs")
    : installing
    ? t("installing")
    : percent > 0
      ? t("downloadingProgress", { percent: format.number(Math.round(percent), { maximumFractionDigits: 0 }) })
      : t("downloading");
  return (
    <Dialog.Root open={sheetOpen(status.phase) || waiting} modal={false}>
      <Dialog.Portal>
        <Dialog.Content
          onOpenAutoFocus={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => e.preventDefault()}
          className="fixed inset-x-0 bottom-0 z-40 border-t bg-popover text-popover-foreground shadow-lg"
        >
          <VisuallyHidden.Root>
            <Dialog.Title>{t("title")}</Dialog.Title>
            <Dialog.Description>{t("description")}</Dialog.Description>
          </VisuallyHidden.Root>
          <div className="h-0.5 w-full bg-muted">
            <div
              data-testid="sync-progress"
              className={installing ? "h-full w-full animate-pulse bg-primary" : "h-full bg-primary"}
              style={installing ? undefined : { width: `${percent}%` }}
            />
          </div>
          <div className="px-4 py-3">
            <p className="text-sm font-medium">{line}</p>
            <p className="text-xs text-muted-foreground">{t("keepGoing")}</p>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
