// Replays the MIDI fuzzer's committed corpus and its regression inputs
// through the same checks as the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/midi_harness.h"
#include "tests/test_files.h"

namespace zef {
namespace {

int replay(const char* folder, int& read) {
    const std::filesystem::path dir = std::filesystem::path(ZEF_SOURCE_DIR) / "fuzz" / folder;
    if (!std::filesystem::is_directory(dir)) return 0;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const std::vector<uint8_t> bytes = test::read_bytes(path.string());
        auto broken = [](const char* what) { ADD_FAILURE() << "broken promise: " << what; };
        if (fuzz::exercise_midi(bytes, broken)) ++read;
    }
    return static_cast<int>(files.size());
}

TEST(MidiFuzzCorpus, EveryCommittedFileReadsWritesBackAndImportsOrIsRefusedCleanly) {
    int read = 0;
    const int count = replay("midi_corpus", read);
    // Both kinds must be there, or the replay has lost its inputs.
    EXPECT_GT(read, 4);
    EXPECT_GT(count - read, 2);
    replay("midi_regressions", read);
}

}  // namespace
}  // namespace zef
