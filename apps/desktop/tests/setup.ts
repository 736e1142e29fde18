import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { forgetDrafts } from "../src/ui/drafts";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
  localStorage.clear();
  forgetDrafts();
  document.body.className = "";
});

// jsdom lacks what the dialog and form primitives measure with.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= () => undefined;
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => undefined;
