// Replays the song-source fuzzer's committed corpus and its regression
// inputs through the same checks as the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/page_harness.h"
#include "fuzz/song_forms.h"
#include "fuzz/song_harness.h"
#include "tests/test_files.h"

namespace zef {
namespace {

// Feeds the stored fuzzer inputs through the fuzz harness in an ordinary test run and reports each
// broken promise as a test failure. One test takes the bytes as source text, one lets SongForms
// make a source from them, and one uses page_source. Each test counts the inputs that compiled and
// asks for a minimum of compiled and of refused ones. Files are replayed in sorted order, and a
// missing folder gives no inputs instead of an error, so the minimum counts are what notices a
// lost corpus.
std::vector<std::filesystem::path> committed(const char* folder) {
    const std::filesystem::path dir = std::filesystem::path(ZEF_SOURCE_DIR) / "fuzz" / folder;
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::is_directory(dir)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Adds to compiled without resetting it, so one counter can run over several folders. The result
// counts the files whether they compiled or not, which lets the caller get the refused ones by
// subtraction.
int replay(const char* folder, int& compiled) {
    const std::filesystem::path dir = std::filesystem::path(ZEF_SOURCE_DIR) / "fuzz" / folder;
    if (!std::filesystem::is_directory(dir)) return 0;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path());
    }
    // directory_iterator promises no order; sorting keeps the order of replay and of failures the
    // same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const std::vector<uint8_t> bytes = test::read_bytes(path.string());
        // ADD_FAILURE does not leave the function, so the remaining files are still replayed, and
        // the trace above names the file at fault.
        auto broken = [](const char* what) { ADD_FAILURE() << "broken promise: " << what; };
        if (fuzz::exercise_source({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, broken)) ++compiled;
    }
    return static_cast<int>(files.size());
}

TEST(SongFuzzCorpus, EveryCommittedSourceBuildsAndRoundTripsOrIsRefusedCleanly) {
    int compiled = 0;
    const int count = replay("song_corpus", compiled);
    // Both kinds must be there, or the replay has lost its inputs.
    EXPECT_GT(compiled, 20);
    EXPECT_GT(count - compiled, 20);
    // The count is ignored: regression inputs have no required number, and the folder may be empty
    // or absent.
    replay("song_regressions", compiled);
}

// The generator's corpus: sources shaped like songs, at the compiler's limits.
TEST(SongFuzzCorpus, EveryGeneratedSourceBuildsAndRoundTripsOrIsRefusedCleanly) {
    int compiled = 0, count = 0;
    for (const char* folder : {"forms_corpus", "forms_regressions"}) {
        for (const auto& path : committed(folder)) {
            SCOPED_TRACE(path.string());
            const std::vector<uint8_t> bytes = test::read_bytes(path.string());
            const std::string source = fuzz::SongForms(bytes.data(), bytes.size()).source();
            auto broken = [](const char* what) { ADD_FAILURE() << "broken promise: " << what; };
            compiled += fuzz::exercise_source(source, broken) ? 1 : 0;
            ++count;
        }
    }
    EXPECT_GT(compiled, 10);
    EXPECT_GT(count - compiled, 10);
}

// The share-link target's corpus, through the C interface as the page calls it.
TEST(SongFuzzCorpus, EveryLinkSourceCompilesAndOpensOrIsRefusedCleanly) {
    int compiled = 0, count = 0, past_the_bound = 0;
    for (const char* folder : {"page_corpus", "page_regressions"}) {
        for (const auto& path : committed(folder)) {
            SCOPED_TRACE(path.string());
            const std::vector<uint8_t> bytes = test::read_bytes(path.string());
            const std::string source = fuzz::page_source(bytes.data(), bytes.size());
            // 64 x 2^20 is 67,108,864 bytes, and only a source longer than that counts as past the
            // bound.
            past_the_bound += source.size() > (size_t{64} << 20) ? 1 : 0;  // the page's bound
            auto broken = [](const char* what) { ADD_FAILURE() << "broken promise: " << what; };
            compiled += fuzz::exercise_page_source(source, broken) ? 1 : 0;
            ++count;
        }
    }
    EXPECT_GT(compiled, 10);
    EXPECT_GT(count - compiled, 10);
    EXPECT_GT(past_the_bound, 0);
}

}  // namespace
}  // namespace zef
