// libFuzzer target: arbitrary bytes as the plugin's state (a CLAP state
// stream, a VST3 component state, an LV2 song property or a file that the
// file parameter loads); see fuzz/plugin_state_harness.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/plugin_state_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zef_plugin::fuzz::exercise_state(std::string(reinterpret_cast<const char*>(data), size), [](const char* what) {
        // Stop here so that libFuzzer keeps the input.
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    });
    return 0;
}
