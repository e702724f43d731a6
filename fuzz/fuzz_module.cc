// libFuzzer target: arbitrary bytes as a module image. Whatever the loader
// accepts must describe itself (info, JSON, DOT), write back to the same
// bytes, and render its first rows without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/module_harness.h"
#include "report/module_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zef::ModuleLayout layout;
    auto broken = [](const char* what) {
        // Stop here so that libFuzzer keeps the input.
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    };
    if (zef::fuzz::exercise_module({data, size}, layout, broken) == zef::fuzz::Verdict::RENDERED) {
        (void)zef::info_text(layout, "fuzz.zef");
        (void)zef::info_json(layout, "fuzz.zef");
        (void)zef::graph_dot(layout, "fuzz.zef");
    }
    return 0;
}
