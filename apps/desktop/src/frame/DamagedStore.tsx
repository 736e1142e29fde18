import { useState } from "react";
import { useTranslations } from "use-intl";
import { commands } from "../bridge/commands";
import type { StoreDamage } from "./storeDamage";

type Step = { at: "found" } | { at: "settingAside" } | { at: "failed"; message: string } | { at: "kept"; folder: string };

// In place of every screen once the user database is known damaged: nothing
// the page could do would be stored. The program sets the file aside with its
// log (the newest writes are there) and starts a new one; the page then loads
// anew on it.
export function DamagedStore({ damage, reload = () => window.location.reload() }: {
  damage: StoreDamage;
  reload?: () => void;
}) {
  const t = useTranslations("root.damagedStore");
  const [step, setStep] = useState<Step>({ at: "found" });
  const setAside = () => {
    setStep({ at: "settingAside" });
    commands.setAsideStore().then(
      ({ folder }) => setStep({ at: "kept", folder }),
      (e: unknown) => setStep({ at: "failed", message: typeof e === "string" ? e : String(e) }),
    );
  };
  return (
    <div
      role="alert"
      data-drag-region="deep"
      className="mx-auto flex max-w-lg flex-1 flex-col justify-center gap-4 p-6"
    >
      <h1 className="text-lg font-semibold">{t("title")}</h1>
      {step.at === "kept" ? (
        <>
          <p className="text-sm">{t("keptIn")}</p>
          <Path text={step.folder} />
          <p className="text-sm text-muted-foreground">{t("synced")}</p>
          <button type="button" className="self-start rounded-md border px-3 py-1.5 text-sm" onClick={reload}>
            {t("continue")}
          </button>
        </>
      ) : (
        <>
          <p className="text-sm">{t("found")}</p>
          <Path text={damage.file} />
          <p className="text-sm">{t("setAsideExplained")}</p>
          {step.at === "failed" && <p className="text-sm text-destructive">{t("setAsideFailed", { message: step.message })}</p>}
          <button
            type="button"
            className="self-start rounded-md border px-3 py-1.5 text-sm"
            disabled={step.at === "settingAside"}
            onClick={setAside}
          >
            {step.at === "settingAside" ? t("settingAside") : t("setAside")}
          </button>
          <p className="text-sm text-muted-foreground">{t("synced")}</p>
        </>
      )}
    </div>
  );
}

function Path({ text }: { text: string }) {
  return (
    <pre className="overflow-auto rounded-md border bg-muted p-2 text-xs whitespace-pre-wrap break-all select-text">
      {text}
    </pre>
  );
}
