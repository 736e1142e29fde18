import { FakeShell, type Answer } from "../src/bridge/fake";
import { setShell } from "../src/bridge/shell";
import { resetKeptForTests } from "../src/prefs/kept";
import { setPreferenceStore } from "../src/prefs/store";
import { setQueryClient } from "../src/query/client";
import { setSyncStatusStore } from "../src/query/syncStatus";

// A fresh fake shell and fresh page-wide singletons for one test.
export function freshShell(answers: Record<string, Answer> = {}, platform = "linux"): FakeShell {
  const fake = new FakeShell(answers, platform);
  setShell(fake);
  setPreferenceStore(null);
  resetKeptForTests();
  setQueryClient(null);
  setSyncStatusStore(null);
  return fake;
}

// Lets pending promise callbacks run.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}
