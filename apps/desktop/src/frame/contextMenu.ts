import { popupMenu } from "../bridge/commands";

// Text the "Copy" item copies: the trimmed selection, else the visible text
// of the element that was right-clicked.
export function copyText(selection: string, target: EventTarget | null): string {
  const s = selection.trim();
  if (s) return s;
  return target instanceof HTMLElement ? target.innerText ?? target.textContent ?? "" : "";
}

export function installContextMenu(label: () => string, win: Window = window): () => void {
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    const text = copyText(win.getSelection()?.toString() ?? "", e.target);
    void popupMenu([{ id: "copy", text: label() }]).then((chosen) => {
      if (chosen === "copy") return win.navigator.clipboard.writeText(text);
    });
  };
  win.addEventListener("contextmenu", onMenu);
  return () => win.removeEventListener("contextmenu", onMenu);
}
