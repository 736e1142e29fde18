import { useTranslations } from "use-intl";

// In place of every screen once the user database is known damaged: nothing
// the page could do would be stored, and the user needs the file's name.
export function DamagedStore({ file }: { file: string }) {
  const t = useTranslations("root.damagedStore");
  return (
    <div
      role="alert"
      data-drag-region="deep"
      className="mx-auto flex max-w-lg flex-1 flex-col justify-center gap-4 p-6"
    >
      <h1 className="text-lg font-semibold">{t("title")}</h1>
      <p className="text-sm">{t("found")}</p>
      <pre className="overflow-auto rounded-md border bg-muted p-2 text-xs whitespace-pre-wrap break-all select-text">
        {file}
      </pre>
      <ol className="list-decimal space-y-1 pl-5 text-sm">
        <li>{t("close")}</li>
        <li>{t("moveAway")}</li>
        <li>{t("startAgain")}</li>
      </ol>
      <p className="text-sm text-muted-foreground">{t("synced")}</p>
    </div>
  );
}
