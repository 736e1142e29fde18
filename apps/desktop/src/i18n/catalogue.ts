import en from "./messages/en.json";

export type Catalogue = { [name: string]: string | Catalogue };

export const english: Catalogue = en;

// Later trees win; a key missing from a later tree keeps the earlier text.
export function deepMerge(...trees: Catalogue[]): Catalogue {
  const out: Catalogue = {};
  for (const tree of trees) {
    for (const [k, v] of Object.entries(tree)) {
      const prev = out[k];
      out[k] = typeof v === "object" && typeof prev === "object" ? deepMerge(prev, v) : typeof v === "object" ? deepMerge(v) : v;
    }
  }
  return out;
}

let japanese: Promise<Catalogue> | null = null;

// The Japanese catalogue is its own asset, loaded the first time it is
// chosen and reused after that; a failed load is tried again next time.
export function loadJapanese(load: () => Promise<Catalogue> = defaultLoad): Promise<Catalogue> {
  const loading = (japanese ??= load().then((ja) => deepMerge({}, english, ja)));
  loading.catch(() => {
    if (japanese === loading) japanese = null;
  });
  return loading;
}

function defaultLoad(): Promise<Catalogue> {
  return import("./messages/ja.json").then((m) => m.default as Catalogue);
}

export function resetJapaneseForTests(): void {
  japanese = null;
}

// Every dotted key of a tree, in order.
export function keysOf(tree: Catalogue, prefix = ""): string[] {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === "string" ? [prefix + k] : keysOf(v, prefix + k + "."),
  );
}
