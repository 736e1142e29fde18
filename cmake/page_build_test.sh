#!/usr/bin/env bash
# ./dev builds the page only when its inputs or its output changed since the
# last build: an unchanged start leaves dist/ as it was, so nothing is
# embedded or compiled again.
set -euo pipefail
dev=$1
eval "$(sed -n '/^files_sum() {/,/^}/p;/^page_env_sum() {/,/^}/p;/^page_build() {/,/^}/p' "$dev")"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A page whose build copies its one source into dist/ and counts its runs.
PAGE=$root/page
mkdir -p "$PAGE/src" "$PAGE/node_modules/pkg" "$PAGE/backend" "$root/bin"
echo one >"$PAGE/src/main.ts"
echo '{}' >"$PAGE/package-lock.json"
cat >"$root/bin/node" <<'NODE'
#!/usr/bin/env bash
echo "${NODE_VERSION:-v20.19.0}"
NODE
chmod +x "$root/bin/node"
cat >"$root/bin/npm" <<'NPM'
#!/usr/bin/env bash
echo run >>"$RUNS"
rm -rf dist && mkdir dist && cp src/main.ts dist/index.js
NPM
chmod +x "$root/bin/npm"
export PATH=$root/bin:$PATH RUNS=$root/runs
runs() { [ -f "$RUNS" ] && wc -l <"$RUNS" || echo 0; }
expect() {  # WHAT RUNS: page_build, then the build ran RUNS times in all
  page_build >/dev/null
  [ "$(runs)" -eq "$2" ] || fail "$1: $(runs) builds, not $2"
}

expect "the first start" 1
touch -d '2 minutes ago' "$PAGE/dist/index.js"
before=$(stat -c %y "$PAGE/dist/index.js")
expect "a start with nothing changed" 1
[ "$(stat -c %y "$PAGE/dist/index.js")" = "$before" ] || fail "an unchanged start wrote dist/ again"
touch "$PAGE/src/main.ts"
expect "a source touched, unchanged" 1
echo x >"$PAGE/node_modules/pkg/file"; echo y >"$PAGE/backend/main.cpp"
expect "packages and the program's sources changed" 1
echo two >"$PAGE/src/main.ts"
expect "a source changed" 2
[ "$(cat "$PAGE/dist/index.js")" = two ] || fail "dist/ is not the changed source's"
echo '{"lock":2}' >"$PAGE/package-lock.json"
expect "the lock changed" 3
echo new >"$PAGE/src/other.ts"
expect "a source added" 4
echo stale >"$PAGE/dist/index.js"
expect "dist/ changed by hand" 5
rm -rf "$PAGE/dist"
expect "dist/ removed" 6
rm "$PAGE/node_modules/.page-build-sha256"
expect "the packages installed again" 7
expect "and then nothing changed" 7
export VITE_SENTRY_DSN=https://key@one.example/1
expect "a VITE_ variable set" 8
expect "the same variable again" 8
export VITE_SENTRY_DSN=https://key@two.example/2
expect "the VITE_ variable changed" 9
export OTHER_SETTING=x
expect "another variable changed" 9
grep -q "one.example\|two.example" "$PAGE/node_modules/.page-build-sha256" && fail "the stamp holds a variable's value"
export NODE_VERSION=v22.0.0
expect "another Node.js" 10
echo linked >"$root/target.ts"
ln -s "$root/target.ts" "$PAGE/src/linked.ts"
expect "a linked source added" 11
echo changed >"$root/target.ts"
expect "the link's target changed" 12
mkdir "$root/shared" && echo a >"$root/shared/a.ts"
ln -s "$root/shared" "$PAGE/src/shared"
expect "a linked folder added" 13
echo b >"$root/shared/a.ts"
expect "a file in the linked folder changed" 14
expect "and then nothing changed again" 14
echo ok
