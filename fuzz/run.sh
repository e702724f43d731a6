#!/usr/bin/env bash
# Runs a fuzzer built by fuzz/build.sh, chosen by FUZZ_TARGET:
#   module (default)  module images, loaded and rendered (fuzz/corpus, fuzz/regressions)
#   load              module images, loaded, validated and reported on only: fast
#                     (the same inputs)
#   song              song sources, compiled and round-tripped through the decompiler
#                     (fuzz/song_corpus, fuzz/song_regressions)
#   midi              MIDI files, read, written back and imported (fuzz/midi_corpus,
#                     fuzz/midi_regressions)
#   forms             song sources built by a generator from the bytes: phrases, repeats
#                     and ramps at the compiler's limits (fuzz/forms_corpus)
#   page              the web page's share-link source through the C interface, up to
#                     and past the bound on a source's size (fuzz/page_corpus)
#   plugin_state      the plugin's state: song source or module bytes
#                     (fuzz/plugin_state_corpus, fuzz/plugin_state_regressions)
#   fuzz/run.sh replay               every committed input once (corpus and regressions)
#   fuzz/run.sh smoke [SECONDS]      a short run from the committed corpus (default 60 s)
#   fuzz/run.sh campaign SECONDS [JOBS]
#                                    a long run in build-fuzz/campaign-TARGET (fork mode, going
#                                    on past findings, which land in its artifacts folder)
#   fuzz/run.sh merge                minimises the campaign corpus into the committed corpus
#   fuzz/run.sh coverage [DIR...]    line coverage of the library over the committed inputs
#                                    (or DIR...), from a build with clang's coverage mapping
# Set FUZZ_BUILD to use another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD:-build-fuzz}
target=${FUZZ_TARGET:-module}
binary=$build/fuzz/zef_fuzz_$target
[ -x "$binary" ] || { echo "fuzz/run.sh: $binary is missing: run fuzz/build.sh first" >&2; exit 1; }
if [ "$target" = song ]; then
  corpus=fuzz/song_corpus
  regressions=fuzz/song_regressions
  options=(-max_len=4096 -rss_limit_mb=4096 -timeout=20 -dict="$PWD/fuzz/song.dict")
elif [ "$target" = midi ]; then
  corpus=fuzz/midi_corpus
  regressions=fuzz/midi_regressions
  options=(-max_len=16384 -rss_limit_mb=4096 -timeout=20)
elif [ "$target" = forms ]; then
  corpus=fuzz/forms_corpus
  regressions=fuzz/forms_regressions
  options=(-max_len=512 -rss_limit_mb=4096 -timeout=60)
elif [ "$target" = page ]; then
  corpus=fuzz/page_corpus
  regressions=fuzz/page_regressions
  # Sources at the bound on a source's size, or on the compiler's work, take
  # seconds under the sanitizers.
  options=(-max_len=65536 -rss_limit_mb=4096 -timeout=60 -dict="$PWD/fuzz/song.dict")
elif [ "$target" = plugin_state ]; then
  corpus=fuzz/plugin_state_corpus
  regressions=fuzz/plugin_state_regressions
  options=(-max_len=8192 -rss_limit_mb=4096 -timeout=20 -dict="$PWD/fuzz/song.dict")
else
  corpus=fuzz/corpus
  regressions=fuzz/regressions
  options=(-max_len=8192 -rss_limit_mb=4096 -timeout=20)
fi

case "${1:-}" in
  replay)
    # Files named one by one run once each, unmutated; a fault exits non-zero.
    shopt -s nullglob
    files=("$corpus"/* "$regressions"/*)
    [ "${#files[@]}" -gt 0 ] || { echo "fuzz/run.sh: no committed inputs to replay" >&2; exit 1; }
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    if ! "$binary" "${options[@]}" "${files[@]}" > "$log" 2>&1; then
      cat "$log" >&2
      echo "fuzz/run.sh: replay FAILED" >&2
      exit 1
    fi
    echo "replayed ${#files[@]} inputs: no fault"
    ;;
  smoke)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    "$binary" "${options[@]}" -max_total_time="${2:-60}" -print_final_stats=1 \
      -artifact_prefix="$work/" "$work" "$corpus" $(ls -d "$regressions" 2>/dev/null)
    ;;
  campaign)
    seconds=${2:?campaign needs SECONDS}
    jobs=${3:-6}
    dir=$build/campaign-$target
    mkdir -p "$dir/corpus" "$dir/seeds" "$dir/artifacts"
    # A copy of the binary, so that rebuilding does not change a running campaign.
    cp "$binary" "$dir/zef_fuzz_$target"
    if [ "$target" = song ] || [ "$target" = page ] || [ "$target" = plugin_state ]; then
      # The song, and every example of the song language's description.
      cp song/song.zefs "$dir/seeds/"
      awk '/^```/ { if (open) { close(file); open = 0 } else { file = sprintf("%s/doc-%02d", dir, ++n); open = 1 }; next }
           open { print > file }' dir="$dir/seeds" docs/song-format.md
    elif [ "$target" = midi ] || [ "$target" = forms ]; then
      :  # the committed corpus is the seed
    else
      "$build/fuzz/zef_make_seeds" "$dir/seeds" 300 >/dev/null
    fi
    cp "$corpus"/* "$dir/seeds/"
    cp "$regressions"/* "$dir/seeds/" 2>/dev/null || true
    cd "$dir"
    exec ./zef_fuzz_$target "${options[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -artifact_prefix=artifacts/ corpus seeds
    ;;
  merge)
    mkdir -p "$corpus"
    next=$(mktemp -d)
    trap 'rm -rf "$next"' EXIT
    # Both module targets feed the one module corpus.
    if [ "$target" != module ] && [ "$target" != load ]; then campaigns=("$build"/campaign-$target/corpus)
    else campaigns=("$build"/campaign-module/corpus "$build"/campaign-load/corpus); fi
    existing=()
    for d in "${campaigns[@]}"; do [ -d "$d" ] && existing+=("$d"); done
    # Edges only (no hit counts), which keeps the committed corpus to a few hundred files.
    "$binary" "${options[@]}" -merge=1 -use_counters=0 "$next" "$corpus" "${existing[@]}"
    rm -f "$corpus"/*
    # Content-named files, so that the same input keeps its name.
    for f in "$next"/*; do cp "$f" "$corpus/$(sha1sum "$f" | cut -c1-16)"; done
    echo "$corpus: $(ls "$corpus" | wc -l) files"
    ;;
  coverage)
    shift
    inputs=("$@")
    [ "${#inputs[@]}" -gt 0 ] || inputs=("$corpus" "$regressions")
    cov=$build-coverage
    cmake -S . -B "$cov" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DZEF_FUZZ=ON \
      -DZEF_TESTS=OFF -DZEF_BENCH=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
    cmake --build "$cov" -j "${JOBS:-6}" --target "zef_fuzz_$target" >/dev/null
    rm -f "$cov"/*.profraw
    files=()
    for d in "${inputs[@]}"; do [ -d "$d" ] && files+=("$d"/*); done
    printf '%s\n' "${files[@]}" | LLVM_PROFILE_FILE="$cov/run-%p.profraw" \
      xargs -n 500 "$cov/fuzz/zef_fuzz_$target" "${options[@]}" >/dev/null 2>&1
    llvm-profdata merge -sparse "$cov"/*.profraw -o "$cov/fuzz.profdata"
    llvm-cov report "$cov/fuzz/zef_fuzz_$target" -instr-profile="$cov/fuzz.profdata" \
      format song language engine dsp instruments effects report devices render/wav_format.cc
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac
