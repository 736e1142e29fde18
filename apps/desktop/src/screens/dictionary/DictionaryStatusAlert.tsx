import { Download, TriangleAlert } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands } from "../../bridge/commands";
import { useDictionaryStatus } from "../../query/syncStatus";
import { waitsForRestart } from "../../frame/syncPercent";

// A file of its own: the home screen shows it too, without the rest of the
// dictionary screen.
export function DictionaryStatusAlert() {
  const t = useTranslations("dictionary.statusAlert");
  const progress = useTranslations("common.syncProgress");
  const status = useDictionaryStatus();
  if (status.provisioned || status.phase === "downloading" || status.phase === "installing") return null;
  const failed = status.phase === "failed";
  // The download is done and only a restart is missing: the connection is
  // not the trouble.
  const headline = waitsForRestart(status) ? progress("restartRepairs") : failed ? t("failed") : t("notInstalled");
  const retry = () => void commands.syncDictionaries().catch(() => undefined);
  return (
    <div role="alert" data-phase={status.phase}
      className={`mx-4 mt-3 flex items-start gap-3 rounded-lg border p-3 text-sm ${failed ? "border-destructive/50 text-destructive" : ""}`}>
      {failed ? <TriangleAlert className="mt-0.5 size-4 shrink-0" /> : <Download className="mt-0.5 size-4 shrink-0" />}
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p className="font-medium">{headline}</p>
        {failed && status.error && <p className="line-clamp-2 text-xs">{status.error}</p>}
      </div>
      <button type="button" onClick={retry}
        className="shrink-0 rounded-md border border-input bg-background px-2 py-1 text-xs font-medium text-foreground hover:bg-accent">
        {failed ? t("retry") : t("downloadNow")}
      </button>
    </div>
  );
}
