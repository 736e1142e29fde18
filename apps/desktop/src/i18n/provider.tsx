import { useEffect, useState, type ReactNode } from "react";
import { IntlProvider, type IntlError } from "use-intl";
import { usePreferences } from "../prefs/store";
import { english, loadJapanese, type Catalogue } from "./catalogue";

// Resolved once when the page loads.
export const systemTimeZone: string | undefined = (() => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
})();

export function onMessageError(error: IntlError): void {
  console.error(error);
}

// The screen shows the key itself: namespace and key joined by ".".
export function messageFallback({ namespace, key }: { namespace?: string; key: string }): string {
  return namespace ? `${namespace}.${key}` : key;
}

export function useCatalogue(locale: string): { locale: string; messages: Catalogue } {
  const [current, setCurrent] = useState<{ locale: string; messages: Catalogue }>({
    locale: "en",
    messages: english,
  });
  useEffect(() => {
    if (locale === "en") {
      setCurrent({ locale: "en", messages: english });
      return;
    }
    if (locale !== "ja") return;
    let live = true;
    // A failed load is left to the crash-report client; English stays.
    void loadJapanese().then((messages) => {
      if (live) setCurrent({ locale: "ja", messages });
    });
    return () => {
      live = false;
    };
  }, [locale]);
  return current;
}

export function MessageProvider({ children }: { children: ReactNode }) {
  const locale = usePreferences((p) => p.locale);
  const { locale: shown, messages } = useCatalogue(locale);
  useEffect(() => {
    document.documentElement.lang = shown;
  }, [shown]);
  return (
    <IntlProvider
      locale={shown}
      messages={messages}
      timeZone={systemTimeZone}
      onError={onMessageError}
      getMessageFallback={messageFallback}
    >
      {children}
    </IntlProvider>
  );
}
