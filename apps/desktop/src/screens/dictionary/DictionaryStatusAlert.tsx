import { Download, TriangleAlert } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands } from "../../bridge/commands";
import { useDictionaryStatus } from "../../query/syncStatus";
import { serverPreparing, waitsForRestart } from "../../frame/syncPercent";

// A file of its own: the home screen shows it too, without the rest of the
// dictionary screen.
export function DictionaryStatusAlert() {
  const t = useTranslations("dictionary.statusAlert");
  const progress = useTranslations("common.syncProgress");
  const status = useDictionaryStatus();
  if (status.provisioned || status.phase === "downloading" || status.phase === "installing") return null;
  const preparing = serverPreparing(status);
  // Neither a finished download waiting for a restart nor a server still
  // building the dictionary is the connection's fault.
  const failed = status.phase === "failed" && !preparing;
  const headline = waitsForRestart(status)
    ? progress("restartRepairs")
    : preparing
      ? t("preparing")
      : failed
        ? t("failed")
        : t("notInstalled");
  const retry = () => void commands.syncDictionaries().catch(() => undefined);
  return (
    <div role="alert" data-phase={status.phase}
      className={`mx-4 mt-3 flex items-start gap-3 rounded-lg border p-3 text-sm ${failed ? "border-destructive/50 text-destructive" : ""}`}>
      {failed ? <TriangleAlert className="mt-0.5 size-4 shrink-0" /> : <Download className="mt-0.5 size-4 shrink-0" />}
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p className="font-medium">{headline}</p>
      </div>
      <button type="button" onClick={retry}
        className="shrink-0 rounded-md border border-input bg-background px-2 py-1 text-xs font-medium text-foreground hover:bg-accent">
        {status.phase === "failed" ? t("retry") : t("downloadNow")}
      </button>
    </div>
  );
}
