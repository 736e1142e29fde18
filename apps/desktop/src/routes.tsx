import { useEffect } from "react";
import {
  createRootRouteWithContext, createRoute, createRouter, lazyRouteComponent, Outlet, redirect, type ErrorComponentProps,
} from "@tanstack/react-router";
import type { QueryClient } from "@tanstack/react-query";
import type { CardStatus, DictionaryKey } from "./bridge/types";
import { refreshAccount } from "./frame/accountRefresh";
import { AppFrame } from "./frame/AppFrame";
import { ErrorFallback, NotFound } from "./frame/ErrorFallback";
import { systemTimeZone } from "./i18n/provider";
import { preferences } from "./prefs/store";
import { celebrationCheck } from "./screens/onboard/GettingStarted";
import { queries } from "./query/queries";
import { fetchOpenSession } from "./review/stores";
import { HomeScreen } from "./screens/home/HomeScreen";

// Only the frame and the home screen load with the page; every other
// screen is a chunk of its own, fetched once the home screen is drawn (or
// when its route is first entered, whichever comes first).
const screenChunks = {
  review: () => import("./screens/review/ReviewScreen"),
  wordbook: () => import("./screens/wordbook/WordbookScreen"),
  dictionary: () => import("./screens/dictionary/DictionaryScreen"),
  account: () => import("./screens/account/AccountScreen"),
  onboard: () => import("./screens/onboard/Onboarding"),
};

export function preloadScreens(): Promise<unknown> {
  return Promise.all(Object.values(screenChunks).map((load) => load().catch(() => undefined)));
}

export interface RouterContext {
  queryClient: QueryClient;
}

let accountRefreshed = false;

export function resetAccountRefreshForTests(): void {
  accountRefreshed = false;
}

function Root() {
  useEffect(() => {
    if (accountRefreshed) return;
    accountRefreshed = true;
    void refreshAccount(systemTimeZone);
  }, []);
  return (
    <div className="flex h-screen flex-col">
      <Outlet />
    </div>
  );
}

const fallback = ({ error }: ErrorComponentProps) => <ErrorFallback error={error} />;

// What the frame's loader waits for.
function frameData(c: QueryClient) {
  return Promise.all([
    c.ensureQueryData(queries.listDictionaries()),
    c.ensureQueryData(queries.listCardsForReview()),
    c.ensureQueryData(queries.getInstallId()),
  ]);
}

// What the home screen's loader waits for.
function homeData(c: QueryClient) {
  return Promise.all([
    c.ensureQueryData(queries.getReviewStats()),
    c.ensureQueryData(queries.countCards()),
    c.ensureQueryData(queries.recentCards()),
    c.ensureQueryData(queries.getReviewCalendar()),
    c.ensureQueryData(queries.getLocalReviewSession()),
  ]);
}

// Entering the home screen: the reconciled open session is fetched in the
// background, and the onboarding is read anew beside the screen's data;
// whether to celebrate is decided only once that data is in.
function enterHome(c: QueryClient): Promise<unknown> {
  void fetchOpenSession(c).catch(() => undefined);
  const onboarding = c.fetchQuery({ ...queries.getOnboarding(), staleTime: 0 });
  onboarding.catch(() => undefined);
  return onboarding;
}

let startedEntry: Promise<unknown> | null = null;

function takeStartedEntry(): Promise<unknown> | null {
  const entry = startedEntry;
  startedEntry = null;
  return entry;
}

// A page opened on the home screen (or on "/", which leads there) asks for
// the frame's and the home screen's data before its first drawing, while
// React and the router set themselves up; the loaders then find it asked
// for. The first entry of home takes the entry this start made; the first
// screen, whichever it is, ends its use.
export function startFirstScreen(router: AppRouter): void {
  const path = router.state.location.pathname;
  if (path !== "/" && path !== "/home") return;
  const c = router.options.context.queryClient;
  void frameData(c).catch(() => undefined);
  void homeData(c).catch(() => undefined);
  // The sidebar's, which would otherwise draw the frame a second time.
  void c.prefetchQuery(queries.getAccount());
  startedEntry = enterHome(c);
  const done = router.subscribe("onResolved", () => {
    done();
    startedEntry = null;
  });
}

const rootRoute = createRootRouteWithContext<RouterContext>()({
  component: Root,
  errorComponent: fallback,
  notFoundComponent: NotFound,
});

// With at least one dictionary, or when the list cannot be read, home;
// with none, the onboarding.
const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  loader: async ({ context }) => {
    let count = 1;
    try {
      count = (await context.queryClient.ensureQueryData(queries.listDictionaries())).length;
    } catch {
      // the frame's loader meets the same failure and shows it
    }
    throw redirect({ to: count > 0 ? "/home" : "/onboard/locale" });
  },
});

// Entered once; moves between the frame's screens do not run it again.
const appRoute = createRoute({
  getParentRoute: () => rootRoute,
  id: "_app",
  component: AppFrame,
  shouldReload: false,
  loader: async ({ context: { queryClient: c } }) => {
    await frameData(c);
  },
});

// The reconciled open session is fetched in the background; the locally
// cached one shows meanwhile.
const homeRoute = createRoute({
  getParentRoute: () => appRoute,
  path: "home",
  loader: async ({ context: { queryClient: c }, preload }) => {
    const onboarding = preload ? undefined : (takeStartedEntry() ?? enterHome(c));
    await homeData(c);
    // A failed onboarding read only skips the celebration.
    return { celebrate: await celebrationCheck(preload, c, onboarding).catch(() => false) };
  },
  component: function Home() {
    // After the frame that shows the home screen's data.
    useEffect(() => {
      const later = setTimeout(() => void preloadScreens(), 100);
      return () => clearTimeout(later);
    }, []);
    return <HomeScreen celebrate={homeRoute.useLoaderData().celebrate} />;
  },
});

const reviewRoute = createRoute({
  getParentRoute: () => appRoute,
  path: "review",
  component: lazyRouteComponent(screenChunks.review, "ReviewScreen"),
});

const statuses: CardStatus[] = ["learning", "later", "known"];

const wordbookRoute = createRoute({
  getParentRoute: () => appRoute,
  path: "wordbook",
  loader: async ({ context: { queryClient: c } }) => {
    await Promise.all([
      c.ensureQueryData(queries.countCards()),
      ...statuses.map((s) => c.ensureInfiniteQueryData(queries.paginateCards(s, ""))),
    ]);
  },
  component: lazyRouteComponent(screenChunks.wordbook, "WordbookScreen"),
});

const dictRoute = createRoute({
  getParentRoute: () => appRoute,
  path: "dict/$lang",
  validateSearch: (search: Record<string, unknown>): { q?: string } =>
    typeof search.q === "string" && search.q !== "" ? { q: search.q } : {},
  // A q that is not a text with something in it leaves the address.
  beforeLoad: ({ location, params }) => {
    const raw = (location.search as Record<string, unknown>).q;
    if (raw !== undefined && (typeof raw !== "string" || raw === "")) {
      throw redirect({ to: "/dict/$lang", params, search: {}, replace: true });
    }
  },
  loaderDeps: ({ search }) => ({ q: search.q ?? "" }),
  loader: async ({ context: { queryClient: c }, params, deps, preload }) => {
    const lang = params.lang as DictionaryKey;
    if (!preload) preferences().set("lang", lang);
    await Promise.all([
      c.ensureQueryData({ ...queries.getAccount(), revalidateIfStale: true }),
      c.ensureQueryData({ ...queries.paginateEntries(lang, deps.q, c), revalidateIfStale: true }),
    ]);
  },
  component: lazyRouteComponent(screenChunks.dictionary, "DictionaryScreen"),
});

const accountRoute = createRoute({
  getParentRoute: () => appRoute,
  path: "account",
  loader: ({ context: { queryClient: c } }) =>
    c.ensureQueryData({ ...queries.getAccount(), revalidateIfStale: true }),
  component: lazyRouteComponent(screenChunks.account, "AccountScreen"),
});

const onboardLocaleRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "onboard/locale",
  component: lazyRouteComponent(screenChunks.onboard, "OnboardLocale"),
});

const onboardDictionariesRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "onboard/dictionaries",
  component: lazyRouteComponent(screenChunks.onboard, "OnboardDictionaries"),
});

const onboardLoginRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "onboard/login",
  loader: async ({ context }) => {
    const account = await context.queryClient.ensureQueryData(queries.getAccount());
    if (account) throw redirect({ to: "/home" });
  },
  component: lazyRouteComponent(screenChunks.onboard, "OnboardLogin"),
});

export const routeTree = rootRoute.addChildren([
  indexRoute,
  appRoute.addChildren([homeRoute, reviewRoute, wordbookRoute, dictRoute, accountRoute]),
  onboardLocaleRoute,
  onboardDictionariesRoute,
  onboardLoginRoute,
]);

export function createAppRouter(queryClient: QueryClient, history?: Parameters<typeof createRouter>[0]["history"]) {
  return createRouter({
    routeTree,
    context: { queryClient },
    history,
    defaultPreload: "intent",
    defaultPreloadStaleTime: 0,
    defaultErrorComponent: fallback,
    defaultNotFoundComponent: NotFound,
    trailingSlash: "preserve",
  });
}

export type AppRouter = ReturnType<typeof createAppRouter>;

declare module "@tanstack/react-router" {
  interface Register {
    router: AppRouter;
  }
}
