import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { commands } from "../bridge/commands";
import type { DictionarySyncStatus } from "../bridge/types";
import { invalidateActive } from "./client";

// Until the program says otherwise nothing about the dictionary shows.
export const initialSyncStatus: DictionarySyncStatus = {
  provisioned: true,
  phase: "idle",
  downloaded_mb: null,
  total_mb: null,
  error: null,
  code: null,
};

export function createSyncStatusStore(invalidate: () => unknown = () => invalidateActive()) {
  const store = createStore<{ dictionary: DictionarySyncStatus }>(() => ({ dictionary: initialSyncStatus }));
  let eventArrived = false;
  return {
    store,
    get: () => store.getState().dictionary,
    // An event always wins over the start-up answer.
    async loadAtStart(): Promise<void> {
      try {
        const status = await commands.getDictionarySyncStatus();
        if (!eventArrived) store.setState({ dictionary: status });
      } catch {
        // the initial value hides the sheet and the alert
      }
    },
    onEvent(status: DictionarySyncStatus): void {
      eventArrived = true;
      const nowProvisioned = status.provisioned && !store.getState().dictionary.provisioned;
      store.setState({ dictionary: status });
      if (nowProvisioned) void invalidate();
    },
  };
}

export type SyncStatusStore = ReturnType<typeof createSyncStatusStore>;

let instance: SyncStatusStore | null = null;

export function syncStatus(): SyncStatusStore {
  return (instance ??= createSyncStatusStore());
}

export function setSyncStatusStore(s: SyncStatusStore | null): void {
  instance = s;
}

export function useDictionaryStatus(): DictionarySyncStatus {
  return useStore(syncStatus().store, (s) => s.dictionary);
}
