import type { QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import { preferences } from "../prefs/store";
import { forgetDrafts, restoreStored, storedBesideDrafts } from "../ui/drafts";
import { invalidateActive, invalidateAll, invalidateAllPaced, queryClient } from "./client";
import { queries } from "./queries";

// What each of the page's own writes and the program's events does to the
// cache. Screens call these after the command succeeded.
export const afterSuccess = {
  loginComplete: (c: QueryClient = queryClient()) => invalidateAll(c),
  submitLoginCode: (c: QueryClient = queryClient()) => invalidateAll(c),
  logout: (c: QueryClient = queryClient()) => {
    forgetDrafts();
    return invalidateAll(c);
  },
  // Not awaited by the review engine: the next card shows at once, and the
  // refetch of everything cached waits until it is drawn.
  gradeCard: (c: QueryClient = queryClient()) => invalidateAllPaced(c),
  createCard: (c: QueryClient = queryClient()) => invalidateAll(c),
  // After the counts and card pages were patched from the answer.
  cardsChanged: (c: QueryClient = queryClient()) => invalidateActive(["paginate_cards", "count_cards"], c),
  enableDictionary: (c: QueryClient = queryClient()) => {
    void commands.syncDictionaries().catch(() => undefined);
    return invalidateAll(c);
  },
  disableDictionary: async (c: QueryClient = queryClient()) => {
    await invalidateAll(c);
    const list = await c.ensureQueryData(queries.listDictionaries());
    const first = list[0];
    if (first) preferences().set("lang", first.key);
  },
  onboardingDictionariesSaved: (c: QueryClient = queryClient()) => invalidateAll(c),
  dismissOnboarding: (c: QueryClient = queryClient()) => {
    void invalidateAll(c);
  },
  // Fetched again where observed (the sidebar), else when next observed.
  fetchAndUpdateAccount: (c: QueryClient = queryClient()) =>
    c.invalidateQueries({ queryKey: ["get_account"], exact: true }).catch(() => undefined),
  dataChanged: (c: QueryClient = queryClient()) => invalidateActive([], c),
  // The day's figures and the open session are read from the session's
  // record, which a guest's store changes without telling the page (a
  // signed-in one hears of it when the server's copy comes back): read
  // again now, not when the cached answer grows stale, so that home shows
  // what the result showed.
  reviewSessionWritten: (c: QueryClient = queryClient()) =>
    c
      .invalidateQueries(
        { predicate: (q) => SESSION_READERS.includes(String(q.queryKey[0])), refetchType: "all" },
        { throwOnError: false },
      )
      .catch(() => undefined),
};

const SESSION_READERS = ["get_review_stats", "get_local_review_session"];

// The window clears its storage as the sign-out succeeds (drafts typed under
// the account must not stay on disk): what the page keeps of the device's
// own is written back once it has.
export async function signOut(c: QueryClient = queryClient()): Promise<void> {
  const kept = storedBesideDrafts();
  await commands.logout();
  restoreStored(kept);
  await afterSuccess.logout(c);
}
