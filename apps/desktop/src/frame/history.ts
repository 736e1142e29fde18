// The title bar's in-app history: location keys visited and the position.
export interface History {
  keys: string[];
  position: number;
}

export const emptyHistory: History = { keys: [], position: -1 };

export function visit(h: History, key: string | undefined): History {
  const k = key ?? "initial";
  const at = h.keys.indexOf(k);
  if (at >= 0) return at === h.position ? h : { keys: h.keys, position: at };
  const keys = [...h.keys.slice(0, h.position + 1), k];
  return { keys, position: keys.length - 1 };
}

export const canGoBack = (h: History) => h.position > 0;
export const canGoForward = (h: History) => h.position < h.keys.length - 1;
