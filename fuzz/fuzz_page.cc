// libFuzzer target: the web page's share-link source through the C entry
// points the page calls (zef_compile, zef_source_names, zef_song_open,
// zef_song_row_facts, zef_decompile), with sources up to and past the bound
// on their size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/page_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zef::fuzz::exercise_page_source(zef::fuzz::page_source(data, size), [](const char* what) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    });
    return 0;
}
