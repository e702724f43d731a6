// libFuzzer target, the fast one: arbitrary bytes as a module image, loaded,
// validated and reported on, but not rendered. A refusal must carry a
// message and an offset within the image; whatever is accepted must write
// back to the same bytes and describe itself (info, JSON, DOT). The
// decompile round trip, slow for long songs, is the song-source target's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "format/module_format.h"
#include "format/module_layout.h"
#include "format/module_writer.h"
#include "report/module_report.h"

namespace {

[[noreturn]] void broken(const char* what) {
    // Stop here so that libFuzzer keeps the input.
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> image(data, size);
    zef::ModuleLayout layout;
    zef::LoadError error;
    if (!zef::parse_module(image, layout, error)) {
        if (error.message.empty()) broken("a refusal without a message");
        if (error.offset > image.size()) broken("an error offset past the end of the image");
        (void)zef::describe(error);
        return 0;
    }
    const zef::ModuleDescription module = zef::describe_module(layout);
    const std::vector<uint8_t> rewritten = zef::write_module(module);
    if (!std::equal(rewritten.begin(), rewritten.end(), image.begin(), image.end())) broken("write-back differs");
    (void)zef::info_text(layout, "fuzz.zef");
    (void)zef::info_json(layout, "fuzz.zef");
    (void)zef::graph_dot(layout, "fuzz.zef");
    return 0;
}
