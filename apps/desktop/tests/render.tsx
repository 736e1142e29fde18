import type { ReactNode } from "react";
import { render } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import {
  createMemoryHistory, createRootRoute, createRoute, createRouter, Outlet, RouterProvider,
} from "@tanstack/react-router";
import { Tooltip } from "radix-ui";
import { Toaster } from "sonner";
import { IntlProvider } from "use-intl";
import { english } from "../src/i18n/catalogue";
import { messageFallback } from "../src/i18n/provider";
import { queryClient } from "../src/query/client";

export function Intl({ children }: { children: ReactNode }) {
  return (
    <IntlProvider locale="en" messages={english} timeZone="UTC" getMessageFallback={messageFallback}>
      <Tooltip.Provider delayDuration={0}>{children}</Tooltip.Provider>
    </IntlProvider>
  );
}

// A component alone, in English, with the page-wide query client.
export function renderInIntl(ui: ReactNode, client: QueryClient = queryClient()) {
  const wrap = (node: ReactNode) => (
    <QueryClientProvider client={client}>
      <Intl>{node}</Intl>
    </QueryClientProvider>
  );
  const result = render(wrap(ui));
  return { ...result, rerender: (node: ReactNode) => result.rerender(wrap(node)) };
}

// A component inside a router, for components that link or navigate: the
// component sits at "/" and every other path renders its name.
export function renderInRouter(ui: () => ReactNode, client: QueryClient = queryClient(), path = "/") {
  const root = createRootRoute({ component: () => <Outlet /> });
  const index = createRoute({ getParentRoute: () => root, path: "/", component: ui });
  const other = createRoute({
    getParentRoute: () => root,
    path: "$",
    component: () => <p data-testid="elsewhere">elsewhere</p>,
  });
  const router = createRouter({
    routeTree: root.addChildren([index, other]),
    history: createMemoryHistory({ initialEntries: [path] }),
  });
  const result = render(
    <QueryClientProvider client={client}>
      <Intl>
        <RouterProvider router={router as never} />
        <Toaster />
      </Intl>
    </QueryClientProvider>,
  );
  return { ...result, router };
}
