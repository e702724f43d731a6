#!/usr/bin/env bash
# The plugin's part of the install: the three formats in the folders hosts
# search under the prefix, each loadable from there.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "plugin install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --component plugin > /dev/null
for file in lib/lv2/zef.lv2/zef.so lib/lv2/zef.lv2/manifest.ttl lib/lv2/zef.lv2/zef.ttl lib/clap/zef.clap \
            "lib/vst3/zef.vst3/Contents/$(uname -m)-linux/zef.so"; do
  [[ -f $prefix/$file ]] || fail "$file is not installed"
done
# Each exports its format's entry points and nothing else.
exports() { nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' '; }
[[ $(exports "$prefix/lib/clap/zef.clap") == "clap_entry " ]] || fail "zef.clap exports $(exports "$prefix/lib/clap/zef.clap")"
[[ $(exports "$prefix/lib/lv2/zef.lv2/zef.so") == "lv2_descriptor lv2_generate_ttl " ]] ||
  fail "the LV2 plugin exports $(exports "$prefix/lib/lv2/zef.lv2/zef.so")"
[[ $(exports "$prefix/lib/vst3/zef.vst3/Contents/$(uname -m)-linux/zef.so") == "GetPluginFactory ModuleEntry ModuleExit " ]] ||
  fail "the VST3 plugin exports other symbols"
if command -v lv2ls > /dev/null; then
  [[ $(LV2_PATH=$prefix/lib/lv2 lv2ls) == "urn:zef:plugin" ]] || fail "lv2ls does not list the installed plugin"
fi
