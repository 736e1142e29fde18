import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

// Once the program has found the user database damaged it writes nothing
// more to it, and every command that would reach it answers
// "the user database <file> is damaged; …". From the first such answer on,
// the page shows one screen: the file and what to do.
const REFUSAL = /^the user database (.+) is damaged;/;

export function damagedFile(refusal: unknown): string | null {
  if (typeof refusal !== "string") return null;
  return REFUSAL.exec(refusal)?.[1] ?? null;
}

const store = createStore<{ file: string | null }>(() => ({ file: null }));

export function noteRefusal(refusal: unknown): void {
  const file = damagedFile(refusal);
  if (file !== null && store.getState().file === null) store.setState({ file });
}

export function useDamagedFile(): string | null {
  return useStore(store, (s) => s.file);
}

export function resetStoreDamage(): void {
  store.setState({ file: null });
}
