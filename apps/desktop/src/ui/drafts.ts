// What the user typed and neither saved nor cancelled, by kind and key. Drafts
// outlive the window in the page's local storage, and belong to the account
// they were typed under: a sign-out or another account forgets every one.
const PREFIX = "drafts.";
const OWNER = "drafts.owner";

// Where storage refuses a write (full, or none at all), the draft is kept
// for the page's life instead.
const unstored = new Map<string, string>();

// Screens that show drafts draw again when one is kept, dropped or forgotten
// (a save that ends it, a sign-out), whoever changed it.
const listeners = new Set<() => void>();
let version = 0;

function changed(): void {
  version++;
  for (const l of [...listeners]) l();
}

export function subscribeDrafts(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function draftsVersion(): number {
  return version;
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

  has(key: string): boolean {
    return this.get(key) !== undefined;
  }

  set(key: string, value: T): void {
    write(this.prefix + key, JSON.stringify(value));
    changed();
  }

  drop(key: string): void {
    remove(this.prefix + key);
    changed();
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
