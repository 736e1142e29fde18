#!/usr/bin/env bash
# Makes the key pair that signs the update bundles of development builds:
# the raw Ed25519 seed and key id (secret, 0600), and the public half as a
# public-key file and as the Base64 text the update setting takes.
set -euo pipefail
dir=$1
umask 077
mkdir -p "$dir"
openssl rand 32 >"$dir/seed"
openssl rand 8 >"$dir/key_id"
# PKCS#8 wrapping of a raw Ed25519 seed, so openssl can derive its public key.
pkcs8_prefix='\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20'
public_key() { { printf "$pkcs8_prefix"; cat "$dir/seed"; } | openssl pkey -inform DER -pubout -outform DER | tail -c 32; }
key_line=$({ printf 'Ed'; cat "$dir/key_id"; public_key; } | base64 -w0)
id=""
for b in $(od -An -v -tx1 "$dir/key_id"); do id="$b$id"; done
printf 'untrusted comment: minisign public key %s\n%s\n' "${id^^}" "$key_line" >"$dir/minisign.pub"
base64 -w0 "$dir/minisign.pub" >"$dir/pubkey.b64.tmp"
mv "$dir/pubkey.b64.tmp" "$dir/pubkey.b64"
