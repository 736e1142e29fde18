// Ctrl on Windows, the Meta key elsewhere; exact match, never on repeat.
export function isShortcut(e: KeyboardEvent, key: string, platform: string): boolean {
  if (e.repeat || e.key !== key || e.altKey || e.shiftKey) return false;
  return platform === "windows" ? e.ctrlKey && !e.metaKey : e.metaKey && !e.ctrlKey;
}

export function shortcutLabel(platform: string): string {
  if (platform === "linux") return "Super+";
  if (platform === "windows") return "Ctrl+";
  return "⌘";
}
