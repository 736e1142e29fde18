import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { onFailure } from "../bridge/failures";

// Once the program has found the user database damaged it writes nothing
// more to it, and every command that would reach it fails with the code
// "store_damaged" and the file. From the first such answer on, the page
// shows one screen: the file, and the way to set it aside.
export interface StoreDamage {
  file: string;
  dataDir: string;
}

const store = createStore<{ damage: StoreDamage | null }>(() => ({ damage: null }));

onFailure("store_damaged", (failure) => {
  if (store.getState().damage !== null) return;
  const file = typeof failure.file === "string" ? failure.file : "";
  const dataDir = typeof failure.data_dir === "string" ? failure.data_dir : "";
  store.setState({ damage: { file, dataDir } });
});

export function useStoreDamage(): StoreDamage | null {
  return useStore(store, (s) => s.damage);
}

export function storeDamageKnown(): boolean {
  return store.getState().damage !== null;
}

export function resetStoreDamage(): void {
  store.setState({ damage: null });
}
