import { useRef, type CompositionEvent } from "react";

// Where a key press belongs to something other than a page-wide shortcut.

const TEXT_INPUTS = new Set(["text", "search", "email", "password", "url", "tel", "number", ""]);

// A field the press types into: read-only fields and buttons type nothing.
export function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return !target.readOnly && !target.disabled;
  if (target instanceof HTMLInputElement) {
    return TEXT_INPUTS.has(target.getAttribute("type")?.toLowerCase() ?? "") && !target.readOnly && !target.disabled;
  }
  return false;
}

// A press the input method is working on (WebKit reports keyCode 229 for
// the press that starts a composition, before isComposing is set).
export function isComposing(e: KeyboardEvent | { nativeEvent: KeyboardEvent }): boolean {
  const native = "nativeEvent" in e ? e.nativeEvent : e;
  return native.isComposing || native.keyCode === 229;
}

// Enter on a focused button or link activates that element, not a shortcut.
function ownsEnter(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const control = target.closest("button, a[href], [role=button]");
  return control !== null && control.getAttribute("role") !== "radio";
}

// Whether a page-wide shortcut may act on this press.
export function isShortcutPress(e: KeyboardEvent): boolean {
  if (e.repeat || isComposing(e) || isEditable(e.target)) return false;
  return !(e.key === "Enter" && ownsEnter(e.target));
}

// Whether the field's input method holds uncommitted text: its handlers go
// on the field, and text typed meanwhile is not yet the user's.
export function useComposition(onCommit?: (value: string) => void) {
  const composing = useRef(false);
  const commit = useRef(onCommit);
  commit.current = onCommit;
  return {
    composing,
    handlers: {
      onCompositionStart: () => {
        composing.current = true;
      },
      onCompositionEnd: (e: CompositionEvent<HTMLInputElement>) => {
        composing.current = false;
        commit.current?.(e.currentTarget.value);
      },
    },
  };
}
