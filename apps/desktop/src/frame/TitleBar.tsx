import { useEffect, useRef, useState } from "react";
import { useNavigate, useRouter, useRouterState } from "@tanstack/react-router";
import { useQueryClient } from "@tanstack/react-query";
import { ChevronLeft, ChevronRight, Search } from "lucide-react";
import { useTranslations } from "use-intl";
import { platform } from "../bridge/commands";
import { usePreferences } from "../prefs/store";
import { queries } from "../query/queries";
import { canGoBack, canGoForward, emptyHistory, visit, type History } from "./history";
import { isShortcut, shortcutLabel, SuperKey } from "./shortcuts";
import { isComposing } from "../ui/keys";

function locationKey(state: unknown): string | undefined {
  const s = state as { __TSR_key?: string; key?: string } | undefined;
  return s?.__TSR_key ?? s?.key;
}

export function TitleBar() {
  const t = useTranslations("common");
  const router = useRouter();
  const navigate = useNavigate();
  const client = useQueryClient();
  const lang = usePreferences((p) => p.lang);
  const key = useRouterState({ select: (s) => locationKey(s.location.state) });
  const [history, setHistory] = useState<History>(emptyHistory);
  const search = useRef<HTMLInputElement>(null);
  const os = platform();

  useEffect(() => setHistory((h) => visit(h, key)), [key]);

  // The box shows the search the dictionary screen shows, also one reached
  // otherwise than by typing it (a suggestion, the history buttons).
  const shownQ = useRouterState({
    select: (s) => (s.location.pathname.startsWith("/dict") ? (s.location.search as { q?: unknown }).q : undefined),
  });
  useEffect(() => {
    if (typeof shownQ === "string" && search.current) search.current.value = shownQ;
  }, [shownQ]);

  const back = canGoBack(history);
  const forward = canGoForward(history);
  // Read by the one key watcher: one made anew on each move would not know
  // that Super is still held from before it.
  const moves = useRef({ back, forward });
  moves.current = { back, forward };
  useEffect(() => {
    const superKey = new SuperKey();
    const unwatch = superKey.watch(window);
    const onKey = (e: KeyboardEvent) => {
      const held = superKey.isHeld;
      if (isShortcut(e, "[", os, held) && moves.current.back) router.history.back();
      else if (isShortcut(e, "]", os, held) && moves.current.forward) router.history.forward();
      else if (isShortcut(e, "f", os, held)) {
        e.preventDefault();
        search.current?.select();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      unwatch();
      window.removeEventListener("keydown", onKey);
    };
  }, [os, router]);

  return (
    <header
      data-drag-region="true"
      data-platform={os}
      className="flex h-11 shrink-0 items-center gap-1 border-b px-2 data-[platform=macos]:pl-20"
    >
      <button
        type="button"
        aria-label={t("titlebar.back")}
        disabled={!back}
        onClick={() => router.history.back()}
        className="rounded-md p-1 text-icon hover:bg-accent disabled:opacity-40"
      >
        <ChevronLeft className="size-5" />
      </button>
      <button
        type="button"
        aria-label={t("titlebar.forward")}
        disabled={!forward}
        onClick={() => router.history.forward()}
        className="rounded-md p-1 text-icon hover:bg-accent disabled:opacity-40"
      >
        <ChevronRight className="size-5" />
      </button>
      <form
        role="search"
        className="relative ml-auto w-64"
        onSubmit={(e) => {
          e.preventDefault();
          const q = search.current?.value ?? "";
          // Asked for before the route changes: the program searches while
          // the page moves to the screen, whose loader then meets the same
          // fetch (or its fresh answer) instead of starting it.
          if (q) void client.prefetchQuery(queries.paginateEntries(lang, q, client));
          void navigate({ to: "/dict/$lang", params: { lang }, search: q ? { q } : {} });
        }}
      >
        <Search className="pointer-events-none absolute top-1/2 left-2 size-4 -translate-y-1/2 text-icon" />
        <input
          ref={search}
          id="titlebar-search"
          name="q"
          autoComplete="off"
          placeholder={t("searchForm.placeholder")}
          onKeyDown={(e) => {
            if (e.key === "Escape" && !isComposing(e)) e.currentTarget.blur();
          }}
          className="h-8 w-full rounded-md border border-input bg-faint pr-14 pl-8 text-sm placeholder:text-placeholder focus:outline-2"
        />
        <kbd className="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 text-xs text-muted-foreground">
          {shortcutLabel(os)}F
        </kbd>
      </form>
    </header>
  );
}
