// What the user typed and neither saved nor cancelled, kept for the page's
// life by key, so that leaving a screen, a card or a dialog loses none of it.
const every: Map<string, unknown>[] = [];

export class Drafts<T> {
  private readonly kept = new Map<string, T>();

  constructor() {
    every.push(this.kept);
  }

  get(key: string): T | undefined {
    return this.kept.get(key);
  }

  has(key: string): boolean {
    return this.kept.has(key);
  }

  set(key: string, value: T): void {
    this.kept.set(key, value);
  }

  drop(key: string): void {
    this.kept.delete(key);
  }
}

// For tests: every draft of every kind forgotten.
export function forgetDrafts(): void {
  for (const kept of every) kept.clear();
}
