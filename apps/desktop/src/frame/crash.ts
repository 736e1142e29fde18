import * as Sentry from "@sentry/react";
import type { AnyRouter } from "@tanstack/react-router";
import config from "../../app-config.json";

// The DSN is a deployment setting; empty turns the client off.
const dsn: string = import.meta.env.VITE_SENTRY_DSN ?? "";

export function releaseName(platform: string): string {
  return `v${config.version}-${platform}`;
}

export function startCrashReports(platform: string, router: AnyRouter): void {
  if (!dsn) return;
  Sentry.init({
    dsn,
    release: releaseName(platform),
    tracesSampleRate: 0.1,
    integrations: [Sentry.tanstackRouterBrowserTracingIntegration(router)],
  });
}

export function reportError(message: string, tags: Record<string, string>): void {
  Sentry.captureException(new Error(message), { tags });
}
