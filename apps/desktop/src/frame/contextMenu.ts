import { popupMenu } from "../bridge/commands";

// Text the "Copy" item copies: in a text field its selected text only (a
// field shows its value, which is not its element's text), elsewhere the
// trimmed selection, else the visible text of the element that was
// right-clicked. Empty when there is nothing to copy.
export function copyText(selection: string, target: EventTarget | null): string {
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
    const { selectionStart: from, selectionEnd: to } = target;
    return from === null || to === null ? "" : target.value.slice(from, to).trim();
  }
  const s = selection.trim();
  if (s) return s;
  return target instanceof HTMLElement ? target.innerText ?? target.textContent ?? "" : "";
}

export function installContextMenu(label: () => string, win: Window = window): () => void {
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    const text = copyText(win.getSelection()?.toString() ?? "", e.target);
    void popupMenu([{ id: "copy", text: label() }]).then((chosen) => {
      // Nothing to copy leaves the clipboard as it was.
      if (chosen === "copy" && text !== "") return win.navigator.clipboard.writeText(text);
    });
  };
  win.addEventListener("contextmenu", onMenu);
  return () => win.removeEventListener("contextmenu", onMenu);
}
