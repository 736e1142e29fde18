import { onFocusChanged, subscribe } from "../bridge/commands";
import { logger } from "../bridge/logger";
import type { DeepLinkPayload } from "../bridge/types";
import { preferences } from "../prefs/store";
import { invalidateActive, setWindowFocused } from "../query/client";
import { syncStatus } from "../query/syncStatus";

// Listeners that live as long as the page.
export function registerListeners(navigate: (to: string) => void): Promise<unknown> {
  const dataChanged = (name: string) => () => {
    logger.debug(name);
    void invalidateActive();
    void preferences().pull();
  };
  return Promise.allSettled([
    subscribe("deep_link", (p: DeepLinkPayload) => {
      if (p?.path === "/settings") navigate("/account");
    }),
    subscribe("db_changed", dataChanged("db_changed")),
    subscribe("cards_sync_started", () => logger.debug("cards_sync_started")),
    subscribe("cards_sync_completed", dataChanged("cards_sync_completed")),
    subscribe("dictionary_sync_status", (p) => {
      logger.debug("dictionary_sync_status", p);
      syncStatus().onEvent(p);
    }),
    onFocusChanged(setWindowFocused),
  ]);
}
