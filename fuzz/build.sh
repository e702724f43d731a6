#!/usr/bin/env bash
# Builds the fuzzers with clang in build-fuzz (or $1), with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
command -v clang++ >/dev/null || { echo "fuzz/build.sh: clang++ is needed for libFuzzer" >&2; exit 1; }
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZEF_FUZZ=ON -DZEF_TESTS=OFF -DZEF_BENCH=OFF >/dev/null
targets=(zef_fuzz_module zef_fuzz_load zef_fuzz_song zef_fuzz_midi zef_fuzz_forms zef_fuzz_page zef_make_seeds)
# The plugin's state fuzzer, where the build makes the plugin (cmake/plugin.cmake).
if cmake --build "$dir" --target help | grep zef_fuzz_plugin_state > /dev/null; then targets+=(zef_fuzz_plugin_state); fi
cmake --build "$dir" -j "${JOBS:-6}" --target "${targets[@]}"
