import { Link } from "@tanstack/react-router";
import { useQuery } from "@tanstack/react-query";
import { DropdownMenu } from "radix-ui";
import { BookMarked, House, Languages, Layers, Moon, Sun, UserRound } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands } from "../bridge/commands";
import type { Locale } from "../bridge/types";
import { preferences, usePreferences } from "../prefs/store";
import { queries } from "../query/queries";
import { paceFor, sessionLengthOptions } from "../review/sessionLength";

export const sidebarItems = [
  { id: "home", to: "/home", label: "home", Icon: House },
  { id: "review", to: "/review", label: "review", Icon: Layers },
  { id: "wordbook", to: "/wordbook", label: "wordbook", Icon: BookMarked },
  { id: "account", to: "/account", label: "account", Icon: UserRound },
] as const;

export const languages: { locale: Locale; name: string }[] = [
  { locale: "en", name: "English" },
  { locale: "ja", name: "日本語" },
];

function useBadgeMinutes(): number {
  const mode = usePreferences((p) => p.answerMode);
  // Observed without waiting: no value means no due cards.
  const { data } = useQuery(queries.listCardsForReview());
  if (!data) return 0;
  return sessionLengthOptions(data.cards.length, paceFor(data.pace, mode)).badgeMinutes;
}

export function chooseLocale(locale: Locale, signedIn: boolean): void {
  preferences().set("locale", locale);
  if (signedIn) void commands.updateAccount({ locale }).catch(() => undefined);
}

export function Sidebar() {
  const t = useTranslations("common.sidebar");
  const theme = usePreferences((p) => p.theme);
  const locale = usePreferences((p) => p.locale);
  const { data: account } = useQuery(queries.getAccount());
  const badge = useBadgeMinutes();
  return (
    <aside className="flex w-48 shrink-0 flex-col border-r bg-faint p-2">
      <nav aria-label={t("label")}>
        <ul className="flex flex-col gap-0.5">
          {sidebarItems.map(({ id, to, label, Icon }) => (
            <li key={id}>
              <Link
                to={to}
                data-item={id}
                data-badge={id === "review" ? badge : undefined}
                activeProps={{ "aria-current": "page", className: "bg-accent text-accent-foreground" }}
                className="relative flex items-center gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-accent"
              >
                <Icon className="size-4 text-icon" />
                {t(label)}
                {id === "review" && badge > 0 && (
                  <span data-testid="review-dot" className="ml-auto size-2 rounded-full bg-destructive" />
                )}
              </Link>
            </li>
          ))}
        </ul>
      </nav>
      <div className="mt-auto flex gap-1">
        <button
          type="button"
          aria-label={t("toggleTheme")}
          onClick={() => preferences().set("theme", theme === "dark" ? "light" : "dark")}
          className="rounded-md p-1.5 text-icon hover:bg-accent"
        >
          {theme === "dark" ? <Moon className="size-4" /> : <Sun className="size-4" />}
        </button>
        <DropdownMenu.Root>
          <DropdownMenu.Trigger aria-label={t("language")} className="rounded-md p-1.5 text-icon hover:bg-accent">
            <Languages className="size-4" />
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content side="top" className="z-50 rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow">
              <DropdownMenu.RadioGroup value={locale} onValueChange={(v) => chooseLocale(v as Locale, !!account)}>
                {languages.map((l) => (
                  <DropdownMenu.RadioItem
                    key={l.locale}
                    value={l.locale}
                    className="group flex cursor-default items-center gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-accent"
                  >
                    <span data-dot className="size-2 rounded-full border group-data-[state=checked]:bg-primary" />
                    {l.name}
                  </DropdownMenu.RadioItem>
                ))}
              </DropdownMenu.RadioGroup>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
    </aside>
  );
}
