import { useEffect, useRef, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands, subscribeWhileMounted } from "../bridge/commands";
import { logger } from "../bridge/logger";
import type { UpdateStatus } from "../bridge/types";

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return "unknown error";
}

export function UpdateBar() {
  const t = useTranslations("common.updaterBar");
  const [status, setStatus] = useState<UpdateStatus>({ phase: "idle", version: null });
  const [restarting, setRestarting] = useState(false);
  const eventArrived = useRef(false);

  useEffect(() => {
    let live = true;
    const end = subscribeWhileMounted("update_status", (s) => {
      eventArrived.current = true;
      setStatus(s);
    });
    commands.getUpdateStatus().then(
      (s) => {
        if (live && !eventArrived.current) setStatus(s);
      },
      () => logger.backend.error("update_status_error"),
    );
    return () => {
      live = false;
      end();
    };
  }, []);

  if (status.phase !== "ready") return null;
  const install = () => {
    setRestarting(true);
    commands.installUpdate().catch((e: unknown) => {
      logger.backend.error("update_error", { message: errorMessage(e) });
      setRestarting(false);
    });
  };
  return (
    <div role="status" className="flex shrink-0 justify-center bg-soft py-1 text-sm text-soft-foreground">
      <button type="button" tabIndex={-1} disabled={restarting} onClick={install} className="flex items-center gap-1">
        {restarting ? (
          <>
            <LoaderCircle className="size-4 animate-spin" />
            {t("restarting")}
          </>
        ) : (
          <>
            {t("updateReady", { version: status.version ?? "" })} <span className="underline">{t("restartToUpdate")}</span>
          </>
        )}
      </button>
    </div>
  );
}
