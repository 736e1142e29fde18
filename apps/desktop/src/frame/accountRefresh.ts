import { commands } from "../bridge/commands";
import { afterSuccess } from "../query/triggers";

export const reportedTimeZoneKey = "reportedTimeZone";

// Refreshes the account and reports the system's time zone once per zone
// from this device, only for a signed-in user.
export async function refreshAccount(timeZone: string | undefined, storage: Storage = localStorage): Promise<void> {
  let account;
  try {
    account = await commands.fetchAndUpdateAccount();
  } catch {
    return;
  }
  void afterSuccess.fetchAndUpdateAccount();
  if (account === null || !timeZone || storage.getItem(reportedTimeZoneKey) === timeZone) return;
  try {
    await commands.updateAccount({ timeZone });
    storage.setItem(reportedTimeZoneKey, timeZone);
  } catch {
    // tried again at the next page load
  }
}
