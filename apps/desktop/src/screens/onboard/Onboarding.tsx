import { useRef, useState, type ReactNode } from "react";
import { Link, useNavigate, useRouter } from "@tanstack/react-router";
import { Checkbox } from "radix-ui";
import { ArrowLeftRight, Check, ChevronLeft } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands } from "../../bridge/commands";
import type { DictionaryKey, Lang, Locale } from "../../bridge/types";
import { preferences, usePreferences } from "../../prefs/store";
import { afterSuccess } from "../../query/triggers";
import { FailedAlert, LoginCodeForm, SignInAddress, useSignInFlow } from "../signin/SignInFlow";
import { Select } from "../../ui/Controls";
import { buttonClass } from "../../ui/Dialog";

export function Logo({ className = "h-7" }: { className?: string }) {
  return (
    <svg aria-label="meklo" role="img" viewBox="0 0 96 28" className={`pointer-events-none ${className}`}>
      <rect x="0" y="2" width="24" height="24" rx="6" className="fill-primary" />
      <path d="M6 20V9l6 6 6-6v11" fill="none" stroke="white" strokeWidth="2.4" strokeLinecap="round" strokeLinejoin="round" />
      <text x="30" y="20" className="fill-foreground" fontSize="17" fontWeight="700" fontFamily="sans-serif">meklo</text>
    </svg>
  );
}

function OnboardFrame({ screen, back, children }: { screen: string; back?: string; children: ReactNode }) {
  const router = useRouter();
  return (
    <div data-screen={screen} className="flex h-full flex-1 flex-col px-4">
      <header data-drag-region="true" className="mt-10 grid grid-cols-4 items-center">
        <div data-drag-region="true">
          {back && (
            <button type="button" onClick={() => router.history.back()} className={buttonClass.link}>
              <ChevronLeft className="size-4" />
              {back}
            </button>
          )}
        </div>
        <div data-drag-region="true" className="col-span-2 flex justify-center">
          <Logo />
        </div>
        <div data-drag-region="true" />
      </header>
      <main className="flex flex-1 flex-col items-center justify-center">{children}</main>
    </div>
  );
}

export function OnboardLocale() {
  const t = useTranslations("onboard.locale");
  const locale = usePreferences((p) => p.locale);
  return (
    <OnboardFrame screen="onboard-locale">
      <div className="flex flex-col items-center gap-3">
        <p className="text-sm font-medium">{t("selectLanguage")}</p>
        <Select
          label={t("selectLanguage")}
          value={locale}
          width="w-36"
          shown={locale === "ja" ? "日本語" : "English"}
          options={[{ value: "en", text: "English" }, { value: "ja", text: "日本語" }]}
          onChange={(v) => preferences().set("locale", v as Locale)}
        />
        <Link to="/onboard/dictionaries" className={buttonClass.primary}>{t("continue")}</Link>
      </div>
    </OnboardFrame>
  );
}

export const onboardDictionaries: { name: DictionaryKey; label: string; alpha: Lang; beta: Lang; initially: boolean }[] = [
  { name: "eng-jpn", label: "engJpn", alpha: "eng", beta: "jpn", initially: true },
  { name: "eng", label: "eng", alpha: "eng", beta: "eng", initially: false },
  { name: "jpn", label: "jpn", alpha: "jpn", beta: "jpn", initially: false },
];

// Enabled in this order, so the pair, when ticked, is the last `lang` set.
const enableOrder: DictionaryKey[] = ["eng", "jpn", "eng-jpn"];

export function OnboardDictionaries() {
  const t = useTranslations("onboard.dictionaries");
  const navigate = useNavigate();
  const [ticked, setTicked] = useState(() => new Set(onboardDictionaries.filter((d) => d.initially).map((d) => d.name)));
  const [alert, setAlert] = useState(false);
  const busy = useRef(false);

  const submit = async () => {
    if (busy.current) return;
    if (ticked.size === 0) {
      setAlert(true);
      return;
    }
    busy.current = true;
    setAlert(false);
    try {
      for (const key of enableOrder) {
        if (!ticked.has(key)) continue;
        const d = onboardDictionaries.find((x) => x.name === key)!;
        await commands.enableDictionary(d.alpha, d.beta);
        preferences().set("lang", key);
      }
      await commands.syncDictionaries();
      await afterSuccess.onboardingDictionariesSaved();
      await navigate({ to: "/onboard/login" });
    } catch {
      // what was enabled stays enabled; the form can be sent again
      setAlert(true);
    } finally {
      busy.current = false;
    }
  };

  return (
    <OnboardFrame screen="onboard-dictionaries" back={t("back")}>
      <form
        className="flex flex-col items-center gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <p className="text-sm font-medium">{t("selectDictionaries")}</p>
        {alert && <FailedAlert text={t("selectAtLeastOne")} />}
        <div className="flex flex-col gap-2">
          {onboardDictionaries.map((d) => (
            <label key={d.name} className="flex items-center gap-2 text-sm">
              <Checkbox.Root
                name={d.name}
                checked={ticked.has(d.name)}
                onCheckedChange={(v) => {
                  const next = new Set(ticked);
                  if (v === true) next.add(d.name);
                  else next.delete(d.name);
                  setTicked(next);
                }}
                className="grid size-4 place-items-center rounded-sm border border-border-strong data-[state=checked]:border-primary data-[state=checked]:bg-primary"
              >
                <Checkbox.Indicator className="text-primary-foreground">
                  <Check className="size-3" />
                </Checkbox.Indicator>
              </Checkbox.Root>
              <span className="flex items-center gap-1">
                {t.rich(d.label, { arrow: () => <ArrowLeftRight className="inline w-3" /> })}
              </span>
            </label>
          ))}
        </div>
        <button type="submit" className={buttonClass.primary}>{t("continue")}</button>
      </form>
    </OnboardFrame>
  );
}

export function OnboardLogin() {
  const t = useTranslations("onboard.login");
  const navigate = useNavigate();
  const flow = useSignInFlow(() => void navigate({ to: "/home" }));
  return (
    <OnboardFrame screen="onboard-login" back={t("back")}>
      <div className="flex flex-col items-center gap-3 text-center">
        <h1 className="text-xl font-semibold">{t("title")}</h1>
        <p className="text-sm text-muted-foreground">
          {t("noAccount")}{" "}
          <button type="button" onClick={() => flow.start()} className="text-link hover:underline">
            {t("createAccount")}
          </button>
        </p>
        <div className="flex w-72 flex-col gap-2 text-left">
          {flow.status === "failed" && <FailedAlert text={t("failed")} />}
          {flow.status === "waiting" && <p className="text-sm">{t("waiting")}</p>}
          {flow.status !== "idle" && <SignInAddress flow={flow} />}
          {flow.status !== "idle" && <LoginCodeForm flow={flow} />}
        </div>
        <button type="button" onClick={() => flow.start()} className={buttonClass.primary}>
          {t("continueInBrowser")}
        </button>
        <Link to="/home" className={buttonClass.link}>{t("signUpLater")}</Link>
      </div>
    </OnboardFrame>
  );
}
