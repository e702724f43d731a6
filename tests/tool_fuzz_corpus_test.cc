// Replays the fuzzer's committed corpus and its regression inputs through the
// same checks as the fuzzer, in the ordinary (and sanitizer) test builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/module_harness.h"
#include "tests/test_files.h"

namespace zef {
namespace {

std::vector<std::filesystem::path> inputs(const char* folder) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir = std::filesystem::path(ZEF_SOURCE_DIR) / "fuzz" / folder;
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const char* folder, int& accepted, int& refused) {
    for (const auto& path : inputs(folder)) {
        SCOPED_TRACE(path.string());
        const std::vector<uint8_t> bytes = test::read_bytes(path.string());
        ModuleLayout layout;
        auto broken = [](const char* what) { ADD_FAILURE() << "broken promise: " << what; };
        if (fuzz::exercise_module(bytes, layout, broken) == fuzz::Verdict::RENDERED) ++accepted;
        else ++refused;
    }
}

// Under the sanitizer build a fault in any of these is a failure too.
TEST(FuzzCorpus, EveryCommittedInputLoadsOrIsRefusedCleanly) {
    int accepted = 0, refused = 0;
    replay("corpus", accepted, refused);
    // The corpus grew from valid seeds: both kinds must be there, or the
    // replay has lost its inputs.
    EXPECT_GT(accepted, 20);
    EXPECT_GT(refused, 20);
    // Inputs that once found a fault, kept whatever the corpus becomes.
    replay("regressions", accepted, refused);
}

}  // namespace
}  // namespace zef
