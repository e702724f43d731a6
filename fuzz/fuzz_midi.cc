// libFuzzer target: arbitrary bytes as a MIDI file. The reader refuses it
// with an offset inside the input, or reads events that write back the
// same; the importer refuses it with one error or gives a source that
// builds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/midi_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zef::fuzz::exercise_midi({data, size}, [](const char* what) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    });
    return 0;
}
