#!/bin/sh
# The benchmark's shell loop: one curl process per URL, each printing the body and a line feed.
#   VAULT_CACERT=ca.pem VAULT_TOKEN=... curl_loop.sh URL...
set -eu
for url in "$@"; do
  curl -sS --fail --cacert "$VAULT_CACERT" -H "X-Vault-Token: $VAULT_TOKEN" \
    -H 'X-Vault-Request: true' -w '\n' "$url"
done
