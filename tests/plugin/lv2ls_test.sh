#!/usr/bin/env bash
# lv2ls finds the plugin in the built LV2 folder: lv2ls_test.sh LV2_DIR
set -euo pipefail
command -v lv2ls >/dev/null || { echo "lv2ls (lilv-utils) is missing: skipped"; exit 77; }
listed=$(LV2_PATH=$1 lv2ls)
[[ $listed == "urn:zef:plugin" ]] || { echo "lv2ls lists '$listed', not urn:zef:plugin" >&2; exit 1; }
