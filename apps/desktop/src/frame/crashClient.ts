// The crash-report client's few entries, a chunk of their own.
export { captureException, init, tanstackRouterBrowserTracingIntegration } from "@sentry/react";
