import { useEffect, useState } from "react";
import { useRouterState, type AnyRouter } from "@tanstack/react-router";

// How long a click may show nothing: a load that outlasts it marks the
// screen busy.
export const PENDING_AFTER_MS = 200;

function PendingLine() {
  return <div aria-hidden data-pending="line" className="absolute inset-x-0 top-0 z-10 h-0.5 animate-pulse bg-primary/60 motion-reduce:animate-none" />;
}

function useLate(on: boolean): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!on) {
      setLate(false);
      return;
    }
    const timer = setTimeout(() => setLate(true), PENDING_AFTER_MS);
    return () => clearTimeout(timer);
  }, [on]);
  return on && late;
}

// Moves between screens keep the previous screen until the next one's data
// is in (the router shows no pending screen of its own); past the short wait
// the frame marks it busy.
export function usePendingNavigation(): boolean {
  return useLate(useRouterState({ select: (s) => s.status === "pending" }));
}

export function PendingMark({ on }: { on: boolean }) {
  return on ? <PendingLine /> : null;
}

// Until the page's first screen is in there is no previous one to keep:
// past the short wait the window shows the pending state instead of nothing.
export function FirstScreenPending({ router }: { router: AnyRouter }) {
  const first = useRouterState({ router, select: (s) => s.status === "pending" && !s.resolvedLocation });
  if (!useLate(first)) return null;
  return (
    <div data-pending="screen" aria-busy="true" className="fixed inset-0 bg-background">
      <PendingLine />
    </div>
  );
}
