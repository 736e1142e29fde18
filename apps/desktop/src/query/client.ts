import { focusManager, QueryClient } from "@tanstack/react-query";

// Fresh for 30 s; a screen's failed fetch is retried 3 times after 1, 2 and
// 4 s (paused while the window has no focus); loaders fetch without retry;
// unobserved answers are dropped after 5 minutes; stale observed queries are
// fetched again on focus. Commands answer from the program, so the network
// state never matters.
export function createQueryClient(): QueryClient {
  return new QueryClient({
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
