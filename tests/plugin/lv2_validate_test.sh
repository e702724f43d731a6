#!/usr/bin/env bash
# The LV2 plugin's Turtle files pass sord_validate against the LV2 schemas
# that lv2-dev installs (its lv2_validate; skipped without it or sordi's
# sord_validate): lv2_validate_test.sh BUNDLE
set -euo pipefail
command -v lv2_validate >/dev/null && command -v sord_validate >/dev/null ||
  { echo "lv2_validate (lv2-dev) or sord_validate (sordi) is missing: skipped"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! lv2_validate "$1/manifest.ttl" "$1/zef.ttl" > "$log" 2>&1 || grep -q '^error:' "$log"; then
  grep -v '^Skipping' "$log" >&2
  exit 1
fi
