import codes from "./failureCodes.json";

// A command's failure that the page tells apart by its code, never by its
// words: {code, message, ...fields}. A failure without a code is its text.
export type FailureCode = keyof typeof codes;
export const FAILURE_CODES = Object.keys(codes) as FailureCode[];

export interface CodedFailure {
  code: FailureCode;
  message: string;
  [field: string]: unknown;
}

export function codedFailure(refusal: unknown): CodedFailure | null {
  if (typeof refusal !== "object" || refusal === null) return null;
  const { code, message } = refusal as { code?: unknown; message?: unknown };
  if (typeof code !== "string" || !(code in codes) || typeof message !== "string") return null;
  return refusal as CodedFailure;
}

// The shell hands a coded failure over as its JSON text.
export function readFailure(text: string): CodedFailure | string {
  if (!text.startsWith("{")) return text;
  try {
    return codedFailure(JSON.parse(text)) ?? text;
  } catch {
    return text;
  }
}

type Listener = (failure: CodedFailure) => void;
const listeners = new Map<FailureCode, Set<Listener>>();

export function onFailure(code: FailureCode, listener: Listener): () => void {
  let set = listeners.get(code);
  if (!set) listeners.set(code, (set = new Set()));
  set.add(listener);
  return () => void set.delete(listener);
}

// Tells the listeners of its code; what the caller sees is the text alone,
// as for every other failure.
export function noteFailure(refusal: unknown): unknown {
  const failure = codedFailure(refusal);
  if (!failure) return refusal;
  for (const listener of [...(listeners.get(failure.code) ?? [])]) listener(failure);
  return failure.message;
}
