// WebKitGTK sends the Super key's own press (key "Super"; "Meta" or "OS" in
// other engines) but sets neither metaKey nor a modifier state on the keys
// pressed with it, so whether it is held is read from its own presses.
const SUPER_KEYS = new Set(["Super", "Meta", "OS"]);

export class SuperKey {
  private held = false;

  // Follows the key on `target`; a lost focus lets it go, since its release
  // then goes elsewhere. Returns the unsubscribe.
  watch(target: Window): () => void {
    const down = (e: KeyboardEvent) => {
      if (SUPER_KEYS.has(e.key)) this.held = true;
    };
    const up = (e: KeyboardEvent) => {
      if (SUPER_KEYS.has(e.key)) this.held = false;
    };
    const lost = () => {
      this.held = false;
    };
    target.addEventListener("keydown", down, true);
    target.addEventListener("keyup", up, true);
    target.addEventListener("blur", lost);
    return () => {
      target.removeEventListener("keydown", down, true);
      target.removeEventListener("keyup", up, true);
      target.removeEventListener("blur", lost);
    };
  }

  get isHeld(): boolean {
    return this.held;
  }
}

// Ctrl on Windows, the Meta (Super) key elsewhere; exact match, never on repeat.
export function isShortcut(e: KeyboardEvent, key: string, platform: string, superHeld = false): boolean {
  if (e.repeat || e.key !== key || e.altKey || e.shiftKey) return false;
  return platform === "windows" ? e.ctrlKey && !e.metaKey : (e.metaKey || superHeld) && !e.ctrlKey;
}

export function shortcutLabel(platform: string): string {
  if (platform === "linux") return "Super+";
  if (platform === "windows") return "Ctrl+";
  return "⌘";
}
