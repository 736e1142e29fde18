import { commands } from "../bridge/commands";
import { restoreStored, storedBesideDrafts } from "../ui/drafts";

// The program keeps a copy of what the page stores beside its drafts (its
// preferences), outside the store and the view's storage: its set-up dialog
// speaks the chosen language when the store does not open, and a sign-out
// cut short between the storage's clear and the page's write-back loses
// nothing. The copy is read back at start before any is sent; the program
// answers both commands on the spot, in the order sent.
let restored: Promise<boolean> | null = null;

// Whether the copy brought back anything the storage had lost.
export function restoreKept(): Promise<boolean> {
  return (restored ??= commands.getPagePreferences().then(
    (kept) => {
      const before = storedBesideDrafts().length;
      restoreStored(Object.entries(kept).filter(([, v]) => typeof v === "string"));
      return storedBesideDrafts().length !== before;
    },
    () => false,
  ));
}

export function keepStored(): void {
  void restoreKept()
    .then(() => commands.keepPagePreferences(Object.fromEntries(storedBesideDrafts())))
    .catch(() => undefined);
}

export function resetKeptForTests(): void {
  restored = null;
}
