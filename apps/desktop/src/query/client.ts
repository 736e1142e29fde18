import { focusManager, QueryClient, type Query } from "@tanstack/react-query";
import { draftsBelongTo } from "../ui/drafts";

// Fresh for 30 s; a screen's failed fetch is retried 3 times after 1, 2 and
// 4 s (paused while the window has no focus); loaders fetch without retry;
// unobserved answers are dropped after 5 minutes; stale observed queries are
// fetched again on focus. Commands answer from the program, so the network
// state never matters.
export function createQueryClient(): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 30_000,
        gcTime: 5 * 60_000,
        // Left to the library: observers retry 3 times, 1, 2 and 4 s apart,
        // and loaders' fetches (fetchQuery) not at all, which setting it here
        // would change.
        refetchOnWindowFocus: true,
        refetchOnReconnect: false,
        networkMode: "always",
      },
      mutations: { networkMode: "always" },
    },
  });
  // Drafts belong to the account they were typed under: each answer of the
  // account tells them whose they now are.
  client.getQueryCache().subscribe((e) => {
    if (e.type !== "updated" || e.action.type !== "success" || e.query.queryKey[0] !== "get_account") return;
    // The account's email names it: the program answers no id.
    const account = e.query.state.data as { email?: unknown } | null | undefined;
    draftsBelongTo(account && typeof account.email === "string" ? account.email : null);
  });
  return client;
}

let instance: QueryClient | null = null;

export function queryClient(): QueryClient {
  return (instance ??= createQueryClient());
}

export function setQueryClient(c: QueryClient | null): void {
  instance = c;
}

// The window's focus comes from the shell's focus and blur events, not from
// the document's visibility.
export function setWindowFocused(focused: boolean): void {
  focusManager.setFocused(focused);
}

// Marks every query stale and fetches all of them again, observed or not;
// resolves when they have ended, and never fails.
export async function invalidateAll(client: QueryClient = queryClient()): Promise<void> {
  await client.invalidateQueries({ refetchType: "all" }, { throwOnError: false }).catch(() => undefined);
}

// How many queries a paced refresh fetches at once.
export const PACED_FETCHES = 2;

// Resolves once the next frame has been drawn.
export function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function") {
      setTimeout(resolve, 0);
      return;
    }
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

// The paced refresh under way for a client: what is still to fetch, and
// who waits for it to end.
interface PacedRun {
  due: Query[];
  next: number;
  workers: number;
  ended: (() => void)[];
}

const pacedRuns = new WeakMap<QueryClient, PacedRun>();

// invalidateAll, paced for a screen that has just changed: every query is
// marked stale at once, but fetched again only after the next frame, the
// observed ones first and a few at a time, then the others one a frame, so
// that neither the frames nor the next answer wait behind dozens of cached
// answers. A call while a refresh runs starts its queue again from the
// observed ones instead of running a second refresh beside it: each query
// is still fetched after the latest call. A query dropped from the cache
// meanwhile is not fetched. Resolves when the queue is empty; never fails.
export async function invalidateAllPaced(
  client: QueryClient = queryClient(),
  frame: () => Promise<void> = afterNextFrame,
  atOnce: number = PACED_FETCHES,
): Promise<void> {
  const cache = client.getQueryCache();
  try {
    await client.invalidateQueries({ refetchType: "none" });
    await frame();
  } catch {
    // as invalidateAll: a failure never reaches the caller
  }
  const all = cache.findAll();
  const shown = all.filter((q) => q.isActive());
  let run = pacedRuns.get(client);
  if (!run) pacedRuns.set(client, (run = { due: [], next: 0, workers: 0, ended: [] }));
  const r = run;
  r.due = [...shown, ...all.filter((q) => !q.isActive())];
  r.next = 0;
  const ended = new Promise<void>((resolve) => r.ended.push(resolve));
  const work = async (): Promise<void> => {
    r.workers++;
    try {
      while (r.next < r.due.length) {
        const query = r.due[r.next]!;
        const observed = query.isActive();
        // The others go one at a time: the second worker leaves them.
        if (!observed && r.workers > 1) break;
        r.next++;
        if (cache.get(query.queryHash) !== query) continue;
        await client
          .refetchQueries({ queryKey: query.queryKey, exact: true, type: "all" }, { throwOnError: false })
          .catch(() => undefined);
        if (!observed) await frame().catch(() => undefined);
      }
    } finally {
      if (--r.workers === 0) {
        pacedRuns.delete(client);
        for (const resolve of r.ended.splice(0)) resolve();
      }
    }
  };
  // Only the observed ones are fetched side by side.
  const wanted = Math.max(1, Math.min(atOnce, shown.length)) - r.workers;
  for (let i = 0; i < wanted; i++) void work();
  return ended;
}

// Marks every query stale except those whose key begins with a spared name,
// and fetches again only the observed ones.
export function invalidateActive(spare: string[] = [], client: QueryClient = queryClient()): Promise<void> {
  return client
    .invalidateQueries(
      { predicate: (q) => !spare.includes(String(q.queryKey[0])), refetchType: "active" },
      { throwOnError: false },
    )
    .catch(() => undefined);
}
