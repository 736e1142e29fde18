// What the user typed and neither saved nor cancelled, by kind and key. Drafts
// outlive the window in the page's local storage, and belong to the account
// they were typed under: a sign-out or another account forgets every one.
const PREFIX = "drafts.";
const OWNER = "drafts.owner";

// Where storage refuses a write (full, or none at all), the draft is kept
// for the page's life instead.
const unstored = new Map<string, string>();

// Screens that show a draft draw again when it is kept, dropped or
// forgotten (a save that ends it, a sign-out), whoever changed it. By key:
// a keystroke in one draft draws only what shows that draft, never every
// row beside it.
const listeners = new Map<string, Set<() => void>>();

// `key` undefined: every draft changed.
function changed(key?: string): void {
  const sets = key === undefined ? [...listeners.values()] : [listeners.get(key)];
  for (const set of sets) for (const l of [...(set ?? [])]) l();
}

function listen(key: string, listener: () => void): () => void {
  let set = listeners.get(key);
  if (!set) listeners.set(key, (set = new Set()));
  set.add(listener);
  return () => {
    set.delete(listener);
    if (set.size === 0 && listeners.get(key) === set) listeners.delete(key);
  };
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

function read(key: string): string | null {
  if (unstored.has(key)) return unstored.get(key)!;
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    const s = storage();
    if (s) {
      s.setItem(key, value);
      unstored.delete(key);
      return;
    }
  } catch {
    // kept below
  }
  unstored.set(key, value);
}

function remove(key: string): void {
  unstored.delete(key);
  try {
    storage()?.removeItem(key);
  } catch {
    // nothing stored to remove
  }
}

export class Drafts<T> {
  private readonly prefix: string;

  // `valid` refuses what another version of the page left under the key.
  constructor(kind: string, private readonly valid: (value: unknown) => value is T) {
    this.prefix = `${PREFIX}${kind}.`;
  }

  get(key: string): T | undefined {
    const text = read(this.prefix + key);
    if (text === null) return undefined;
    try {
      const value: unknown = JSON.parse(text);
      if (this.valid(value)) return value;
    } catch {
      // not a draft
    }
    this.tidy(key);
    return undefined;
  }

  // For useSyncExternalStore: `listener` hears of every change of this
  // key's draft, and `snapshot` changes exactly when it does.
  subscribe(key: string, listener: () => void): () => void {
    return listen(this.prefix + key, listener);
  }

  snapshot(key: string): string | null {
    return read(this.prefix + key);
  }

  has(key: string): boolean {
    return this.get(key) !== undefined;
  }

  set(key: string, value: T): void {
    write(this.prefix + key, JSON.stringify(value));
    changed(this.prefix + key);
  }

  drop(key: string): void {
    remove(this.prefix + key);
    changed(this.prefix + key);
  }

  // Removes a draft that shows as nothing anyway, telling no one: safe
  // while a screen draws.
  tidy(key: string): void {
    remove(this.prefix + key);
  }
}

// Every draft of every kind forgotten, with the owner they were kept for.
export function forgetDrafts(): void {
  unstored.clear();
  const s = storage();
  try {
    const keys: string[] = [];
    for (let i = 0; s && i < s.length; i++) {
      const k = s.key(i);
      if (k?.startsWith(PREFIX)) keys.push(k);
    }
    for (const k of keys) s!.removeItem(k);
  } catch {
    // storage gone: nothing is left in it to show
  }
  changed();
}

// The account the page now shows (null: nobody signed in). Drafts typed under
// another account are forgotten; a guest's, and those typed before any
// account was known, go with the guest's cards to the account signed in.
export function draftsBelongTo(accountId: string | null): void {
  const owner = read(OWNER);
  const now = accountId ?? "";
  if (owner !== null && owner !== "" && owner !== now) forgetDrafts();
  if (owner !== now) write(OWNER, now);
}

// What the page keeps in storage beside the drafts (the device's
// preferences). The window clears its whole storage at a sign-out, so that
// nothing typed under the account stays on disk; these go back after it.
export function storedBesideDrafts(): [string, string][] {
  const s = storage();
  const kept: [string, string][] = [];
  try {
    for (let i = 0; s && i < s.length; i++) {
      const k = s.key(i);
      if (k === null || k.startsWith(PREFIX)) continue;
      const v = s.getItem(k);
      if (v !== null) kept.push([k, v]);
    }
  } catch {
    // nothing to keep
  }
  return kept;
}

export function restoreStored(kept: [string, string][]): void {
  try {
    const s = storage();
    for (const [k, v] of kept) if (s?.getItem(k) === null) s.setItem(k, v);
  } catch {
    // storage gone: the preferences held in memory serve this page
  }
}
