import type { QueryClient } from "@tanstack/react-query";
import { useQuery } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { DropdownMenu, Tooltip } from "radix-ui";
import { Check, Info, Rocket, X } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands, platform } from "../../bridge/commands";
import { shortcutLabel } from "../../frame/shortcuts";
import { queryClient } from "../../query/client";
import { queries } from "../../query/queries";
import { afterSuccess } from "../../query/triggers";
import { SignInDialog } from "../signin/SignInFlow";

export type OnboardingItem = "first_lookup" | "first_save" | "first_review" | "sign_in";
export interface OnboardingState {
  view: "hidden" | "checklist" | "complete";
  items: Record<OnboardingItem, boolean>;
}

export const checklistItems: OnboardingItem[] = ["first_lookup", "first_save", "first_review", "sign_in"];

// For the home screen's loader: asks anew whatever the cache holds; a
// completed checklist is acknowledged (not waited for) and celebrated once.
// `fetched` is the fresh read when the caller started it already, beside
// its other queries.
export async function celebrationCheck(
  preload: boolean,
  client: QueryClient = queryClient(),
  fetched?: Promise<unknown>,
): Promise<boolean> {
  if (preload) return false;
  const onboarding = (await (fetched ?? client.fetchQuery({ ...queries.getOnboarding(), staleTime: 0 }))) as unknown as OnboardingState;
  if (onboarding.view !== "complete") return false;
  void commands.acknowledgeOnboardingComplete().catch(() => undefined);
  return true;
}

const focusSearch = () => (document.getElementById("titlebar-search") as HTMLInputElement | null)?.focus();

function ItemTip({ text }: { text: string }) {
  const t = useTranslations("home.gettingStarted");
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button type="button" aria-label={t("tip")} className="text-icon">
          <Info className="size-3.5" />
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="bottom" className="z-50 max-w-60 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function ItemRow({ item, done }: { item: OnboardingItem; done: boolean }) {
  const t = useTranslations("home.gettingStarted");
  const labels: Record<OnboardingItem, string> = {
    first_lookup: t("firstLookup"), first_save: t("firstSave"), first_review: t("firstReview"), sign_in: t("signIn"),
  };
  if (done) {
    return (
      <li data-item={item} data-done="true" className="flex items-center gap-2 px-2 py-1.5">
        <span className="grid size-4 place-items-center rounded-full bg-success text-success-foreground">
          <Check aria-label={t("done")} className="size-3" />
        </span>
        <span className="text-xs text-muted-foreground">{labels[item]}</span>
      </li>
    );
  }
  const action = "text-xs hover:underline";
  let body;
  if (item === "first_lookup" || item === "first_save") {
    body = (
      <>
        <button type="button" className={action} onClick={focusSearch}>{labels[item]}</button>
        <ItemTip text={item === "first_lookup" ? t("firstLookupTip", { shortcut: `${shortcutLabel(platform())}F` }) : t("firstSaveTip")} />
      </>
    );
  } else if (item === "first_review") {
    body = <Link to="/review" className={action}>{labels[item]}</Link>;
  } else {
    body = <SignInDialog trigger={<button type="button" className={action}>{labels[item]}</button>} />;
  }
  return (
    <li data-item={item} data-done="false" className="flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-muted">
      <span className="size-4 rounded-full border border-icon" />
      {body}
    </li>
  );
}

export function GettingStartedChecklist({ celebrate = false }: { celebrate?: boolean }) {
  const t = useTranslations("home.gettingStarted");
  const { data } = useQuery(queries.getOnboarding());
  const onboarding = data as unknown as OnboardingState | undefined;
  if (!onboarding) return null;
  const complete = celebrate || onboarding.view === "complete";
  if (!complete && onboarding.view !== "checklist") return null;
  const done = (i: OnboardingItem) => complete || onboarding.items?.[i] === true;
  const count = checklistItems.filter(done).length;
  const dismiss = (how: "until_tomorrow" | "forever") =>
    void commands.dismissOnboarding(how).then(() => afterSuccess.dismissOnboarding(), () => undefined);
  return (
    <section aria-label={t("title")} data-checklist={complete ? "complete" : "open"} className="rounded-lg border bg-background p-4">
      <header className="flex items-center gap-2">
        <Rocket className="size-4 text-muted-foreground" />
        <h2 className="text-sm font-medium text-muted-foreground">{t("title")}</h2>
        <span className="rounded-full bg-success/10 px-2 py-0.5 text-xs font-semibold text-success tabular-nums">
          {t("progress", { done: count, total: checklistItems.length })}
        </span>
        {!complete && (
          <DropdownMenu.Root>
            <DropdownMenu.Trigger aria-label={t("dismiss")} className="ml-auto rounded-md p-1 text-icon hover:bg-accent">
              <X className="size-4" />
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content align="end" className="z-50 rounded-md border bg-popover p-1 text-sm shadow-md">
                <DropdownMenu.Item onSelect={() => dismiss("until_tomorrow")} className="rounded-sm px-2 py-1.5 outline-none data-[highlighted]:bg-accent">
                  {t("hideUntilTomorrow")}
                </DropdownMenu.Item>
                <DropdownMenu.Item onSelect={() => dismiss("forever")} className="rounded-sm px-2 py-1.5 outline-none data-[highlighted]:bg-accent">
                  {t("hideForever")}
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        )}
      </header>
      <ul className="mt-2 flex flex-col">
        {checklistItems.map((i) => <ItemRow key={i} item={i} done={done(i)} />)}
      </ul>
    </section>
  );
}
