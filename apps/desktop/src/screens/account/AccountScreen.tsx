import { useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { Dialog, Tooltip } from "radix-ui";
import { ExternalLink, Info, LogOut } from "lucide-react";
import { useTranslations } from "use-intl";
import config from "../../../app-config.json";
import { appVersion, commands } from "../../bridge/commands";
import type { DictionaryKey, Lang, Locale } from "../../bridge/types";
import { chooseLocale } from "../../frame/Sidebar";
import { preferences, usePreferences, voiceOn } from "../../prefs/store";
import { queries } from "../../query/queries";
import { afterSuccess, signOut } from "../../query/triggers";
import { sessionPresets } from "../../review/sessionLength";
import { SignInDialog } from "../signin/SignInFlow";
import { Select, Switch } from "../../ui/Controls";
import { buttonClass, DialogContent } from "../../ui/Dialog";

export const accountDictionaries: { label: string; alpha: Lang; beta: Lang; key: DictionaryKey }[] = [
  { label: "engJpn", alpha: "eng", beta: "jpn", key: "eng-jpn" },
  { label: "engEng", alpha: "eng", beta: "eng", key: "eng" },
  { label: "jpnJpn", alpha: "jpn", beta: "jpn", key: "jpn" },
];

export const credits = ["JMdict", "wordfreq", "VarCon", "UniDic", "JESC", "mC4", "Tatoeba", "OpenSubtitles", "VOICEVOX:Zundamon"];

// The page neither waits for nor reports the answer.
const openPage = (path: string) => void commands.openBrowser(path);

function Group({ title, action, children }: { title?: ReactNode; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1.5">
      {(title || action) && (
        <div className="flex items-center justify-between px-1">
          {title && <h2 className="text-sm text-muted-foreground">{title}</h2>}
          {action}
        </div>
      )}
      <div className="divide-y-[0.5px] divide-border rounded-lg bg-background">{children}</div>
    </section>
  );
}

function Row({ children }: { children: ReactNode }) {
  return <div className="flex min-h-[68px] items-center gap-3 p-4 text-sm">{children}</div>;
}

function Tip({ text, width = "max-w-56" }: { text: string; width?: string }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button type="button" aria-label={text} className="text-icon">
          <Info className="size-3.5" />
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="bottom" className={`z-50 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground ${width}`}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

type DictionaryRow = (typeof accountDictionaries)[number];

function DictionarySwitch({ row, checked, locked, onToggle }: {
  row: DictionaryRow; checked: boolean; locked: boolean; onToggle: (on: boolean) => void;
}) {
  const t = useTranslations("settings");
  const control = (
    <Switch checked={checked} disabled={locked} label={t(`general.${row.label}`)} onChange={onToggle} />
  );
  return (
    <Row>
      <span className="flex-1">{t(`general.${row.label}`)}</span>
      {locked ? (
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <span tabIndex={0} data-testid={`locked-${row.key}`}>{control}</span>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content className="z-50 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
              {t("dictionaryToggle.atLeastOneEnabled")}
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      ) : (
        control
      )}
    </Row>
  );
}

// Each switch shows its requested state while its commands run. The lock
// counts those requests too: two quick switch-offs would otherwise both pass
// while the list still holds two dictionaries, and leave none enabled.
function DictionarySwitches({ enabled }: { enabled: Set<string> }) {
  // Per key the latest request; an earlier one that ends drops nothing.
  const [requested, setRequested] = useState<Partial<Record<DictionaryKey, { on: boolean }>>>({});
  const shown = (row: DictionaryRow) => requested[row.key]?.on ?? enabled.has(row.key);
  const onCount = accountDictionaries.filter(shown).length;
  const toggle = async (row: DictionaryRow, on: boolean) => {
    const request = { on };
    setRequested((r) => ({ ...r, [row.key]: request }));
    try {
      if (on) {
        await commands.enableDictionary(row.alpha, row.beta);
        await afterSuccess.enableDictionary();
      } else {
        await commands.disableDictionary(row.alpha, row.beta);
        await afterSuccess.disableDictionary();
      }
    } finally {
      setRequested(({ [row.key]: latest, ...rest }) => (latest === request ? rest : { ...rest, [row.key]: latest }));
    }
  };
  return accountDictionaries.map((row) => (
    <DictionarySwitch key={row.key} row={row} checked={shown(row)} locked={shown(row) && onCount === 1}
      onToggle={(on) => void toggle(row, on)} />
  ));
}

function SignOutDialog() {
  const t = useTranslations("settings.signOutDialog");
  const [open, setOpen] = useState(false);
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Trigger className="flex w-full items-center justify-between rounded-lg bg-destructive/10 p-4 text-sm text-destructive hover:underline">
        {t("logOut")}
        <LogOut className="size-4" />
      </Dialog.Trigger>
      <DialogContent title={t("title")} description={t("description")}>
        <div className="flex justify-end gap-2">
          <Dialog.Close className={buttonClass.outline}>{t("cancel")}</Dialog.Close>
          <button
            type="button"
            className={buttonClass.destructive}
            onClick={() => {
              setOpen(false);
              // A failure reaches crash reporting; the screen stays signed in.
              void signOut();
            }}
          >
            {t("signOut")}
          </button>
        </div>
      </DialogContent>
    </Dialog.Root>
  );
}

export function AccountScreen() {
  const t = useTranslations("settings.general");
  const ts = useTranslations("settings.signInDialog");
  const { data: account } = useQuery(queries.getAccount());
  const { data: dictionaries = [] } = useQuery(queries.listDictionaries());
  // The running program's, which outlives the page it was built with.
  const version = useQuery({ queryKey: ["app_version"], queryFn: appVersion, staleTime: Infinity, retry: false });
  const prefs = usePreferences((p) => p);
  const signedIn = !!account;
  const keys = new Set(dictionaries.map((d) => d.key));
  const budget = prefs.sessionBudget === null ? "" : String(prefs.sessionBudget);
  const budgetShown = prefs.sessionBudget === null
    ? t("sessionEverything")
    : t("sessionMinutes", { minutes: prefs.sessionBudget });

  return (
    <section data-screen="account" className="flex min-h-0 flex-1 flex-col overflow-auto bg-muted">
      <div className="flex flex-col gap-3 p-4">
        {!signedIn && (
          <SignInDialog
            trigger={
              <button type="button" data-block="sign-in"
                className="flex w-full flex-col items-start gap-1 rounded-lg border-[0.5px] border-icon-active bg-soft p-4 text-left text-sm">
                <span className="flex items-center gap-2 font-medium">
                  <ExternalLink className="size-4" />
                  {ts("logIn")}
                </span>
                <span className="text-muted-foreground">{ts("description")}</span>
              </button>
            }
          />
        )}
        {signedIn && (
          <div data-block="account">
            <Group
              title={t("account")}
              action={
                <button type="button" aria-label={t("manageAccount")} onClick={() => openPage("/account/settings")} className="text-icon hover:text-foreground">
                  <ExternalLink className="size-4" />
                </button>
              }
            >
              {[["username", account.username], ["email", account.email], ["password", "••••••••"]].map(([k, v]) => (
                <Row key={k}>
                  <div className="flex min-w-0 flex-col gap-0.5">
                    <span className="text-muted-foreground">{t(k!)}</span>
                    <span className="break-words">{v}</span>
                  </div>
                </Row>
              ))}
            </Group>
          </div>
        )}
        <div data-block="appearance">
          <Group title={t("appearance")}>
            <Row>
              <span className="flex-1">{t("systemLanguage")}</span>
              <Select
                label={t("systemLanguage")}
                value={prefs.locale}
                shown={prefs.locale.toUpperCase()}
                options={[{ value: "en", text: "English" }, { value: "ja", text: "日本語" }]}
                onChange={(v) => chooseLocale(v as Locale, signedIn)}
              />
            </Row>
            <Row>
              <span className="flex-1">{t("darkMode")}</span>
              <Switch label={t("darkMode")} checked={prefs.theme === "dark"} onChange={(on) => preferences().set("theme", on ? "dark" : "light")} />
            </Row>
          </Group>
        </div>
        {signedIn && (
          <div data-block="reminder">
            <Group title={t("reminder")}>
              <Row>
                <span className="flex flex-1 items-center gap-1.5">
                  {t("emailReminder")}
                  <Tip text={t("emailReminderDescription")} />
                </span>
                <Switch label={t("emailReminder")} checked={prefs.reviewReminder} onChange={(on) => preferences().set("reviewReminder", on)} />
              </Row>
            </Group>
          </div>
        )}
        <div data-block="review">
          <Group title={t("review")}>
            <Row>
              <span className="flex flex-1 items-center gap-1.5">
                {t("typeMode")}
                <Tip text={t("typeModeDescription")} />
              </span>
              <Switch label={t("typeMode")} checked={prefs.answerMode === "type"} onChange={(on) => preferences().set("answerMode", on ? "type" : "flip")} />
            </Row>
            <Row>
              <span className="flex-1">{t("sessionLength")}</span>
              <Select
                label={t("sessionLength")}
                value={budget}
                shown={budgetShown}
                options={[
                  ...sessionPresets.map((m) => ({ value: String(m), text: t("sessionMinutes", { minutes: m }) })),
                  { value: "", text: t("sessionEverything") },
                ]}
                onChange={(v) => preferences().set("sessionBudget", v === "" ? null : Number(v))}
              />
            </Row>
          </Group>
        </div>
        <div data-block="pronunciation">
          <Group title={t("pronunciation")}>
            <Row>
              <div className="flex flex-1 flex-col gap-0.5">
                <span>{t("autoplayAudio")}</span>
                <span className="text-xs text-muted-foreground">{t("autoplayAudioDescription")}</span>
              </div>
              <Switch label={t("autoplayAudio")} checked={prefs.autoplaySearchResult} onChange={(on) => preferences().set("autoplaySearchResult", on)} />
            </Row>
            {(["male", "female"] as const).map((g) => (
              <Row key={g}>
                <span className="flex-1">{t(g === "male" ? "maleUsEnglish" : "femaleUsEnglish")}</span>
                <Switch
                  label={t(g === "male" ? "maleUsEnglish" : "femaleUsEnglish")}
                  checked={voiceOn(prefs.voices, "eng", g)}
                  onChange={(on) => preferences().toggleVoice("eng", g, on)}
                />
              </Row>
            ))}
          </Group>
        </div>
        <div data-block="dictionaries">
          <Group title={t("dictionaries")}>
            <DictionarySwitches enabled={keys} />
          </Group>
        </div>
        <div data-block="links">
          <Group>
            <button type="button" onClick={() => openPage("/support")} className="flex min-h-[68px] w-full items-center p-4 text-left text-sm hover:underline">
              <span className="flex-1">{t("helpSupport")}</span>
              <ExternalLink className="size-4 text-icon" />
            </button>
            <button type="button" onClick={() => openPage("/credits")} className="flex min-h-[68px] w-full items-center gap-3 p-4 text-left text-sm hover:underline">
              <span className="flex flex-1 flex-col gap-0.5">
                <span>{t("credits")}</span>
                <span className="text-xs text-muted-foreground">{credits.join(" · ")}</span>
              </span>
              <ExternalLink className="size-4 text-icon" />
            </button>
          </Group>
        </div>
        {signedIn && (
          <div data-block="sign-out">
            <SignOutDialog />
          </div>
        )}
        <footer data-block="footer" className="text-center text-xs text-muted-foreground">
          meklo v{version.data ?? config.version}
        </footer>
      </div>
    </section>
  );
}
