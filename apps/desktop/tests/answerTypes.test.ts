// The page's answer types against the program's answers: every key a type
// names is one the program answers (ANSWER_KEYS of its answer keys test,
// itself checked against the program's answers there).
import { describe, expect, it } from "vitest";
import ts from "typescript";

// Node runs the tests; the page has no Node types.
declare const process: { cwd(): string };

const [answerKeysTest] = Object.values(import.meta.glob<string>("../backend/tests/commands/answer_keys_test.cpp", { query: "?raw", import: "default", eager: true }));
const block = /ANSWER_KEYS\[\] = \{([\s\S]*?)\n\};/.exec(answerKeysTest!)![1]!;
const program = new Map([...block.matchAll(/\{"(\w+)", "([^"]*)"\}/g)].map((m) => [m[1]!, m[2]!.split("|")]));

// One shape of an answer type, in the C++ table's words; `names` are the
// keys the type names (an object with an index signature answers more).
type Shape = { kind: "null" | "text" | "other" } | { kind: "object"; names: string[]; open: boolean } | { kind: "list"; of: Shape };

function shapesOf(checker: ts.TypeChecker, type: ts.Type): Shape[] {
  if (type.isUnion()) return type.types.flatMap((t) => shapesOf(checker, t));
  if (type.flags & ts.TypeFlags.Null) return [{ kind: "null" }];
  if (type.flags & ts.TypeFlags.StringLike) return [{ kind: "text" }];
  if (checker.isArrayType(type)) {
    return shapesOf(checker, checker.getTypeArguments(type as ts.TypeReference)[0]!).map((of) => ({ kind: "list", of }));
  }
  if (type.flags & ts.TypeFlags.Object) {
    const names = checker.getPropertiesOfType(type).map((p) => p.getName()).sort();
    return [{ kind: "object", names, open: checker.getIndexInfosOfType(type).length > 0 }];
  }
  return [{ kind: "other" }];
}

// Whether the program's `shape` ("{a b}", "[{a b}]", "{*}", "null", "text")
// answers everything the page's type names.
function answers(page: Shape, shape: string): boolean {
  if (page.kind === "list") return shape.startsWith("[") && answers(page.of, shape.slice(1, -1));
  if (page.kind === "object") {
    if (shape === "{*}") return page.open;
    if (!shape.startsWith("{")) return false;
    const keys = new Set(shape.slice(1, -1).split(" "));
    return page.names.every((n) => keys.has(n));
  }
  return page.kind === shape;
}

describe("answer types", () => {
  const root = `${process.cwd()}/src/bridge/commands.ts`;
  const compiled = ts.createProgram([root], { strict: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler, resolveJsonModule: true, skipLibCheck: true, noEmit: true, types: [] });
  const checker = compiled.getTypeChecker();
  const source = compiled.getSourceFile(root)!;
  // Each operation's command name and its answer type, as commands.ts declares them.
  const operations: { op: string; cmd: string; type: ts.Type }[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isVariableDeclaration(node) && node.name.getText(source) === "commands" && node.initializer) {
      const object = ts.isAsExpression(node.initializer) ? node.initializer.expression : node.initializer;
      for (const p of (object as ts.ObjectLiteralExpression).properties) {
        if (!ts.isPropertyAssignment(p)) continue;
        const cmd = /call<[\s\S]*?>\(\s*"(\w+)"/.exec(p.initializer.getText(source))?.[1];
        const signature = checker.getTypeAtLocation(p.initializer).getCallSignatures()[0]!;
        const answer = checker.getAwaitedType(signature.getReturnType())!;
        operations.push({ op: p.name.getText(source), cmd: cmd!, type: answer });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(source);

  it("reads every operation of the command table", () => {
    expect(operations.map((o) => o.op).length).toBeGreaterThan(40);
    expect(operations.filter((o) => !o.cmd)).toEqual([]);
  });

  it("names only keys the program answers, for every command", () => {
    const mismatches: string[] = [];
    for (const { op, cmd, type } of operations) {
      const rows = program.get(cmd);
      if (!rows) {
        mismatches.push(`${cmd}: no row in ANSWER_KEYS`);
        continue;
      }
      // Each shape the page takes is one the program answers, and each the
      // program answers is one the page takes.
      const page = shapesOf(checker, type);
      for (const s of page) {
        if (!rows.some((r) => answers(s, r))) mismatches.push(`${op} (${cmd}) takes ${JSON.stringify(s)}; the program answers ${rows.join("|")}`);
      }
      for (const r of rows) {
        if (!page.some((s) => answers(s, r))) mismatches.push(`${op} (${cmd}) does not take the program's ${r}`);
      }
    }
    expect(mismatches).toEqual([]);
  });
});
