#!/usr/bin/env bash
# Trains trained_dict.zdict, the zstd dictionary of the entry blobs: our own
# stand-in, trained on the stored entry documents of the development
# dictionary (EDICT, see apps/devserver). The result is deterministic for a
# given EDICT file and zstd version; after retraining, put the new SHA-256
# into _meklo_dict_ours_sha256 in trained_dict.cmake.
#
#   packages/kavren/assets/train_dict.sh [BUILD_DIR] [EDICT]
#
# BUILD_DIR must hold a built meklo-edict (any dictionary of the same format
# serves for that first build: configure with -DMEKLO_TRAINED_DICT=... and
# -DMEKLO_TRAINED_DICT_SHA256=...).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build}
edict=${2:-/usr/share/edict/edict}

samples=$(mktemp -d)
trap 'rm -rf "$samples"' EXIT
"$build/apps/devserver/meklo-edict" documents "$samples" "$edict"
zstd --train -r "$samples" --maxdict=262144 --dictID=1296780367 -f -o "$here/trained_dict.zdict"
size=$(stat -c %s "$here/trained_dict.zdict")
[ "$size" = 262144 ] || { echo "trained dictionary has $size bytes, not 262144" >&2; exit 1; }
sha256sum "$here/trained_dict.zdict"
