import { useEffect, useState } from "react";
import { useRouterState } from "@tanstack/react-router";

// How long a click may show nothing: a load that outlasts it marks the
// screen busy.
export const PENDING_AFTER_MS = 200;

function PendingLine() {
  return <div aria-hidden data-pending="line" className="absolute inset-x-0 top-0 z-10 h-0.5 animate-pulse bg-primary/60 motion-reduce:animate-none" />;
}

// In place of a screen that has nothing to show yet (the page's first
// screen): a busy area with the pending line along its top.
export function PendingScreen() {
  return (
    <div data-pending="screen" aria-busy="true" className="relative flex flex-1 flex-col">
      <PendingLine />
    </div>
  );
}

// Moves between screens keep the previous screen until the next one's data
// is in; past the short wait, the area is marked busy under a pending line.
export function usePendingNavigation(): boolean {
  const loading = useRouterState({ select: (s) => s.status === "pending" });
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!loading) {
      setLate(false);
      return;
    }
    const timer = setTimeout(() => setLate(true), PENDING_AFTER_MS);
    return () => clearTimeout(timer);
  }, [loading]);
  return loading && late;
}

export function PendingMark({ on }: { on: boolean }) {
  return on ? <PendingLine /> : null;
}
