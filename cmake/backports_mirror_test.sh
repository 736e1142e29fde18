#!/usr/bin/env bash
# ./dev's backports mirror comes only from the machine's own apt sources:
# the deb822 and one-line forms, and a clear failure without any.
set -euo pipefail
dev=$1
eval "$(sed -n '/^backports_mirror() {/,/^}/p' "$dev")"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$root/a/sources.list.d"
printf 'Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /k.gpg\n' \
  >"$root/a/sources.list.d/debian.sources"
[ "$(backports_mirror "$root/a")" = "http://mirror.example/debian /k.gpg" ] || fail "deb822 source"

mkdir -p "$root/b/sources.list.d"
echo 'deb [signed-by=/line.gpg] https://other.example/debian bookworm main' >"$root/b/sources.list"
[ "$(backports_mirror "$root/b")" = "https://other.example/debian /line.gpg" ] || fail "one-line source"

mkdir -p "$root/c/sources.list.d"
if message=$(backports_mirror "$root/c" 2>&1); then fail "no source, yet a mirror: $message"; fi
case $message in *"no bookworm source"*) ;; *) fail "unclear failure: $message" ;; esac
echo ok
