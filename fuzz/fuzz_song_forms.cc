// libFuzzer target: song sources built from the bytes by SongForms (phrases,
// repeats and ramps at the compiler's limits), with the song target's
// promises: clean errors, or a module that loads and decompiles to a source
// building the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/song_forms.h"
#include "fuzz/song_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string source = zef::fuzz::SongForms(data, size).source();
    zef::fuzz::exercise_source(source, [](const char* what) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    });
    return 0;
}
