// The plugin state fuzzer's committed inputs, replayed in every build: each
// keeps the fuzzer's promises, and the corpus holds songs and errors both.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/plugin_state_harness.h"
#include "tests/plugin/plugin_test_support.h"

namespace {

TEST(PluginStateFuzzCorpus, EveryInputIsASongOrAnError) {
    int songs = 0, errors = 0;
    for (const char* folder : {"plugin_state_corpus", "plugin_state_regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(ZEF_SOURCE_DIR) / "fuzz" / folder;
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            SCOPED_TRACE(entry.path().string());
            const bool song = zef_plugin::fuzz::exercise_state(zef_plugin_test::read_bytes(entry.path()),
                                                               [](const char* what) { ADD_FAILURE() << what; });
            ++(song ? songs : errors);
        }
    }
    EXPECT_GT(songs, 0);
    EXPECT_GT(errors, 0);
}

}  // namespace
