import { describe, expect, it } from "vitest";
import { sessionLengthOptions } from "../src/review/sessionLength";

describe("session length options", () => {
  it.each([
    [0, 10, 15, { options: [{ budget: null, cards: 0, minutes: 0 }], suggested: null, minutes: 0, badgeMinutes: 0 }],
    [12, 10, 15, { options: [{ budget: null, cards: 12, minutes: 2 }], suggested: null, minutes: 2, badgeMinutes: 2 }],
    [100, 12, 15, {
      options: [{ budget: 5, cards: 25, minutes: 5 }, { budget: 15, cards: 75, minutes: 15 }, { budget: null, cards: 100, minutes: 20 }],
      suggested: 15, minutes: 20, badgeMinutes: 15,
    }],
    [40, Number.NaN, 30, { options: [{ budget: 5, cards: 30, minutes: 5 }, { budget: null, cards: 40, minutes: 7 }], suggested: null, minutes: 7, badgeMinutes: 7 }],
    [1, 0.5, null, { options: [{ budget: null, cards: 1, minutes: 1 }], suggested: null, minutes: 1, badgeMinutes: 1 }],
  ])("%i due at %d s, budget %j", (due, pace, budget, want) => {
    expect(sessionLengthOptions(due, pace, budget)).toEqual(want);
  });
});
