// libFuzzer target: arbitrary bytes as song source. The compiler refuses
// it with errors that each name a line and column within the text, or it
// gives a module that the loader accepts and that decompiles to a source
// building the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/song_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zef::fuzz::exercise_source({reinterpret_cast<const char*>(data), size}, [](const char* what) {
        // Stop here so that libFuzzer keeps the input.
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    });
    return 0;
}
