import { useEffect, useRef } from "react";
import { Link } from "@tanstack/react-router";
import { useTranslations } from "use-intl";
import { reportError } from "./crash";
import { storeDamageKnown } from "./storeDamage";

export function fallbackMessage(error: unknown): string | null {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return null;
}

export function ErrorFallback({ error }: { error: unknown }) {
  const t = useTranslations("root.errorFallback");
  const message = fallbackMessage(error);
  const reported = useRef<string | null>(null);
  useEffect(() => {
    // A damaged store is the program's own finding, shown on its own screen.
    if (message && message !== reported.current && !storeDamageKnown()) {
      reported.current = message;
      reportError(message, { location: "error-fallback" });
    }
  }, [message]);
  return (
    <div data-drag-region="deep" className="flex flex-1 flex-col items-center justify-center gap-3 p-6">
      <h1 className="text-lg font-semibold">{t("unexpectedError")}</h1>
      {message && (
        <pre className="max-h-40 max-w-md overflow-auto rounded-md border bg-muted p-2 text-xs whitespace-pre-wrap select-text">
          {message}
        </pre>
      )}
      <Link to="/" className="text-sm text-link underline">
        {t("reload")}
      </Link>
    </div>
  );
}

export function NotFound() {
  return <ErrorFallback error="Page not found" />;
}
