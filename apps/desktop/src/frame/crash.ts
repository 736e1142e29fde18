import * as Sentry from "@sentry/react";
import type { AnyRouter } from "@tanstack/react-router";
import config from "../../app-config.json";

// The DSN is a deployment setting: the program's own, which the window's
// shell hands the page; a page run without the program (npm run dev) may take
// one from its build. Empty turns the client off.
export function pageDsn(fromProgram: string, fromBuild: string = import.meta.env.VITE_SENTRY_DSN ?? ""): string {
  return fromProgram || fromBuild;
}

export function releaseName(platform: string): string {
  return `v${config.version}-${platform}`;
}

export function startCrashReports(platform: string, router: AnyRouter, dsn: string): void {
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
