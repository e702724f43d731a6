// zef diff and zef size: what changed between two versions, and where the
// bytes of a module go.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "song/embedded_song.h"
#include "tests/tool_fixture.h"
#include "zef/zef.h"

namespace zef::test {
namespace {

// Exercises the comparison of two modules and the account of a module's bytes, once through the
// library's C functions and once through the command-line tool. Songs written out as text by
// small_song and padded_song either become module bytes in compiled, to be split into blocks by
// parts_of or compared by diff, or are written to a temporary directory for the tool to read. The
// helpers copy what the library allocates and then free it, so the tests hold plain vectors and
// strings. Tests address channels by number, so the order in which small_song declares them
// matters.
std::vector<uint8_t> embedded() { return std::vector<uint8_t>(EMBEDDED_SONG, EMBEDDED_SONG + EMBEDDED_SONG_SIZE); }

// A failed compile is recorded but doesn't stop the caller, since a function that returns a value
// can't use ASSERT. The bytes are copied before zef_free, so the vector owns its data.
std::vector<uint8_t> compiled(const std::string& source) {
    void* module = nullptr;
    size_t size = 0;
    char errors[2048];
    EXPECT_EQ(zef_compile(source.data(), source.size(), &module, &size, errors, sizeof errors), 0) << errors;
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(module), static_cast<uint8_t*>(module) + size);
    zef_free(module);
    return bytes;
}

// Asks twice: first with no array, to learn the count, then with an array of that size to fill.
// The count is clamped at zero before the cast because -1 as a size_t would ask for a huge vector.
std::vector<zef_module_part> parts_of(const std::vector<uint8_t>& module) {
    const int count = zef_module_parts(module.data(), module.size(), nullptr, 0, nullptr, 0);
    std::vector<zef_module_part> parts(static_cast<size_t>(std::max(count, 0)));
    zef_module_parts(module.data(), module.size(), parts.data(), count, nullptr, 0);
    return parts;
}

// `differs` starts at -1, neither of the values the tests expect (0 or 1), so a comparison that
// never sets it can't pass for an answer.
struct Diff {
    std::string text;
    int differs = -1;
};

Diff diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int flags = 0, const char* names_a = nullptr,
          const char* names_b = nullptr) {
    Diff result;
    char error[512] = "";
    char* text = zef_diff(a.data(), a.size(), names_a, b.data(), b.size(), names_b, flags, &result.differs, error,
                          sizeof error);
    EXPECT_NE(text, nullptr) << error;
    if (text != nullptr) result.text = text;
    zef_free(text);
    return result;
}

// Reads the first match only, so a key that occurs several times gives its earliest value. The key
// goes into the pattern unescaped and must hold no regex characters. A missing key gives -1000,
// which the tests never expect, so the caller's own check fails and shows the text.
long long json_number(const std::string& json, const std::string& key) {
    std::smatch match;
    const std::regex pattern("\"" + key + "\": (-?[0-9]+)");
    if (!std::regex_search(json, match, pattern)) return -1000;
    return std::stoll(match[1].str());
}

// The byte of channel `channel`'s pattern at `row`, `column`.
size_t cell_offset(const std::vector<uint8_t>& module, int channel, int row, int column) {
    for (const zef_module_part& part : parts_of(module)) {
        if (part.channel == channel && std::strcmp(part.name, "channel") == 0) {
            // A channel's block is 7 bytes of header, then the pattern column by column. In a
            // block of 2000 rows, column 17 at row 1700 lies 7 + 17 * 2000 + 1700 = 35707 bytes
            // in. The row must be below part.rows, or the offset lands in the next column.
            return static_cast<size_t>(part.offset) + 7 + static_cast<size_t>(column) * part.rows + row;
        }
    }
    // Marks the test as failed without leaving it: the caller carries on with offset 0.
    ADD_FAILURE() << "no block for channel " << channel;
    return 0;
}

// A small song: a kick and a bass whose lines are given.
std::string small_song(const std::string& bass_lines) {
    // The declaration order numbers the channels: master 0, kick 1, bass 2, and tests look for the
    // bass as 2. `bass_lines` is spliced in just before the track's `end`, so each line in it must
    // finish with a newline.
    return "song \"pair\"\nbpm 120\nrows_per_beat 4\nsong_rows 64\n"
           "channel master master-track\nchannel kick drum-synth\nchannel bass mono-synth\n"
           "route kick -> master\nroute bass -> master\n"
           "track kick\n  0: tone_trigger=200\n  16: tone_trigger=200\nend\n"
           "track bass\n  0: wave1=saw volume1=254 filter_mode=low-pass cutoff=60\n" +
           bass_lines + "end\n";
}

// The same with the bass line in a phrase of 48 rows, of which only the
// first rows change anything: its block has rows to trim.
std::string padded_song(const std::string& phrase_lines) {
    // The phrase goes in ahead of the first track, before the `play line` that uses it. The search
    // text must stay in step with small_song: if it weren't found, insert would throw.
    std::string song = small_song("  play line\n");
    return song.insert(song.find("track kick"), "phrase line length=48\n" + phrase_lines + "end\n");
}

TEST(Size, PartsHoldEveryByteOnceInImageOrder) {
    for (const std::vector<uint8_t>& module : {embedded(), compiled(small_song("  0: C-3\n  4: E-3\n"))}) {
        const std::vector<zef_module_part> parts = parts_of(module);
        ASSERT_GE(parts.size(), 5u);
        // `next` is where the previous part ended. Requiring each part to start there rules out
        // gaps and overlaps, and the check after the loop rules out bytes left over at the end.
        long long next = 0;
        for (const zef_module_part& part : parts) {
            EXPECT_EQ(part.offset, next) << part.name;
            if (part.rows > 0) {
                // One byte per cell after a header of 7 bytes, or 2 for the master track: 9 rows
                // of 10 columns take 7 + 90 = 97. 1LL makes the product 64 bits wide. Parts
                // without rows are checked by their offsets alone.
                EXPECT_EQ(part.size, (std::strcmp(part.name, "master track") == 0 ? 2 : 7) + 1LL * part.rows * part.columns);
            }
            next = part.offset + part.size;
        }
        EXPECT_EQ(next, static_cast<long long>(module.size()));
    }
}

TEST(Size, TrimmingTrailingRowsRendersTheSameAndIsSmaller) {
    // The bass's last change is at row 8; its phrase runs to row 47.
    const std::vector<uint8_t> module = compiled(padded_song("  0: C-3\n  8: off\n"));
    size_t size = 0;
    void* trimmed = zef_module_trim(module.data(), module.size(), &size, nullptr, 0);
    ASSERT_NE(trimmed, nullptr);
    const std::vector<uint8_t> bytes(static_cast<uint8_t*>(trimmed), static_cast<uint8_t*>(trimmed) + size);
    zef_free(trimmed);
    const std::vector<zef_module_part> before = parts_of(module);
    const std::vector<zef_module_part> after = parts_of(bytes);
    // Blocks are paired by index below, which is only right while trimming keeps the number of
    // parts.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].channel == 2 && std::strcmp(before[i].name, "channel") == 0) {
            // Rows 0 to 8 stay, the last being the `off` row, hence 9.
            EXPECT_EQ(after[i].rows, 9);
            EXPECT_LT(after[i].rows, before[i].rows);
        }
    }
    EXPECT_LT(bytes.size(), module.size());
    // The images have different sizes, so a 0 here also shows that `differs` is not a byte
    // comparison.
    EXPECT_EQ(diff(module, bytes).differs, 0);
    // The embedded song trims too, to the same sound.
    const std::vector<uint8_t> song = embedded();
    trimmed = zef_module_trim(song.data(), song.size(), &size, nullptr, 0);
    ASSERT_NE(trimmed, nullptr);
    const std::vector<uint8_t> song_trimmed(static_cast<uint8_t*>(trimmed), static_cast<uint8_t*>(trimmed) + size);
    zef_free(trimmed);
    EXPECT_LT(song_trimmed.size(), song.size());
    EXPECT_EQ(diff(song, song_trimmed).differs, 0);
}

TEST(Diff, OneCellNearTheEndIsFoundAtItsRowInTheSongAndInTheSound) {
    const std::vector<uint8_t> a = embedded();
    std::vector<uint8_t> b = a;
    // Channel 7 is a poly synth with 17 parameter columns: column 17 is its
    // first note column.
    const int row = 1700;
    // The reference points into `b`, so writing through it leaves `a` as it was.
    uint8_t& note = b[cell_offset(b, 7, row, 17)];
    // The cell must be empty beforehand, so that the edit adds one note rather than replacing
    // another.
    ASSERT_EQ(note, 0);
    note = 0x45;  // E-4
    const Diff result = diff(a, b, ZEF_DIFF_JSON);
    EXPECT_EQ(result.differs, 1);
    EXPECT_EQ(json_number(result.text, "first_row"), row) << result.text;
    // end_row is exclusive: a change in row 1700 alone ends at 1701.
    EXPECT_EQ(json_number(result.text, "end_row"), row + 1);
    EXPECT_EQ(json_number(result.text, "channel"), 7);
    EXPECT_TRUE(contains(result.text, "\"what\": \"cells\"")) << result.text;
    EXPECT_TRUE(contains(result.text, "E-4")) << result.text;
    // The sound differs from the row's first frame on, and not before it.
    zef_song* song = zef_song_open(a.data(), a.size(), nullptr, 0);
    ASSERT_NE(song, nullptr);
    // The expected frame comes from the song's own row timing instead of a fixed number, so it
    // holds whatever the tempo of the embedded song.
    EXPECT_EQ(json_number(result.text, "first_frame"), zef_song_row_frame(song, row));
    zef_song_close(song);
}

TEST(Diff, SongChangesReadInTheSourcesWords) {
    const std::string phrase = "  0: C-3\n  2: E-3\n  4: G-3\n";
    // The same three notes 32 rows later, with the gaps between them kept.
    const std::string moved = "  32: C-3\n  34: E-3\n  36: G-3\n";
    struct Case {
        std::string what;
        std::string a;
        std::string b;
        std::vector<std::string> expected;
    };
    // The second pair would be three notes removed and three added if compared cell by cell; one
    // change is expected for it. The row ranges in the text include both ends: 0-4 covers the
    // notes at 0, 2 and 4.
    const Case cases[] = {
        {"a note", small_song(phrase), small_song("  0: C-3\n  2: F-3\n  4: G-3\n"), {"bass: row 2 note E-3 -> F-3"}},
        {"a moved phrase is one change", small_song(phrase), small_song(moved), {"bass: rows 0-4 moved to rows 32-36"}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> a = compiled(c.a);
        const std::vector<uint8_t> b = compiled(c.b);
        // The names come from the source text and let the report say `bass`. They must live until
        // diff returns; after that the result has its own copy of the text.
        char* names_a = zef_source_names(c.a.data(), c.a.size());
        char* names_b = zef_source_names(c.b.data(), c.b.size());
        const Diff result = diff(a, b, ZEF_DIFF_NO_SOUND, names_a, names_b);
        zef_free(names_a);
        zef_free(names_b);
        EXPECT_EQ(result.differs, 1) << c.what;
        // The newline in the expected text keeps `1 changes`, or anything further on that line,
        // from matching.
        EXPECT_TRUE(contains(result.text, "song: 1 change\n")) << c.what << "\n" << result.text;
        for (const std::string& line : c.expected) EXPECT_TRUE(contains(result.text, line)) << c.what << "\n" << result.text;
    }
}

TEST(Diff, ToolAnswersAsCmpDoes) {
    TempDir dir;
    const std::string song = small_song("  0: C-3\n  4: E-3\n");
    write_bytes(dir.file("a.zefs"), bytes_of(song));
    // The added comment line changes the source bytes but not the module, so the tool has to
    // compare what the sources compile to.
    write_bytes(dir.file("comment.zefs"), bytes_of("# the same song, said again\n" + song));
    write_bytes(dir.file("edit.zefs"), bytes_of(small_song("  0: C-3\n  4: F-3\n")));
    write_bytes(dir.file("bad.zef"), bytes_of("ZEB"));
    // Fatal on failure, because the case that compares a source with a built module needs a.zef.
    ASSERT_EQ(run_zef(dir, {"build", dir.file("a.zefs"), "-o", dir.file("a.zef")}).status, 0);

    // Status 0 means the same, 1 different and 2 that no comparison could be made. `says` is
    // looked for in standard output.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"diff", dir.file("a.zefs"), dir.file("comment.zefs")}, 0, "compile to the same module"},
        {{"diff", dir.file("a.zefs"), dir.file("a.zef")}, 0, "the same module"},
        {{"diff", dir.file("a.zefs"), dir.file("edit.zefs")}, 1, "row 4 note E-3 -> F-3"},
        {{"diff", dir.file("a.zefs"), dir.file("edit.zefs"), "--json"}, 1, "\"identical\": false"},
        {{"diff", dir.file("a.zefs"), dir.file("edit.zefs"), "--stems"}, 1, "  2 bass           differs from"},
        {{"diff", dir.file("a.zefs"), dir.file("bad.zef")}, 2, ""},
        {{"diff", dir.file("a.zefs")}, 2, ""},
        {{"diff", dir.file("a.zefs"), dir.file("missing.zefs")}, 2, ""},
    };
    for (const Case& c : cases) {
        const ToolResult result = run_zef(dir, c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.out << result.err;
        EXPECT_TRUE(contains(result.out, c.says)) << result.out;
        if (c.status == 2) {
            EXPECT_TRUE(result.out.empty());
            // Counts the lines of the error report: one for a file that can't be used, two when
            // the second file name is left out, the case with just two arguments.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), c.args.size() == 2 ? 2 : 1) << result.err;
        }
    }
}

TEST(Diff, StemsNameTheChannelsWhoseOwnOutputDiffers) {
    TempDir dir;
    write_bytes(dir.file("a.zefs"), bytes_of(small_song("  0: C-3\n  4: E-3\n")));
    write_bytes(dir.file("b.zefs"), bytes_of(small_song("  0: C-3\n  4: F-3\n")));
    const ToolResult result = run_zef(dir, {"diff", dir.file("a.zefs"), dir.file("b.zefs"), "--stems", "--json"});
    ASSERT_EQ(result.status, 1) << result.err;
    // Only the bass (channel 2) differs in its own output, and from the
    // frame the whole mix does.
    const std::regex channels("\"channels\": \\[\\{\"channel\": 2, \"first_frame\": ([0-9]+), \"last_frame\": [0-9]+\\}\\]");
    std::smatch match;
    // The pattern closes the list right after its first object, so a second differing channel
    // would make it fail.
    ASSERT_TRUE(std::regex_search(result.out, match, channels)) << result.out;
    // The bass is the only channel edited, so the mix starts to differ where the bass does.
    EXPECT_EQ(std::stoll(match[1].str()), json_number(result.out, "first_frame"));
}

TEST(Size, ToolBudgetAgainstAndShrink) {
    TempDir dir;
    write_bytes(dir.file("old.zefs"), bytes_of(small_song("  0: C-3\n")));
    // The last change is at row 12 of a 48-row phrase, which gives --shrink trailing rows to
    // remove.
    write_bytes(dir.file("new.zefs"), bytes_of(padded_song("  0: C-3\n  4: E-3 cutoff=40\n  8: G-3 cutoff=90\n  12: off\n")));
    const ToolResult plain = run_zef(dir, {"size", dir.file("new.zefs")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(contains(plain.out, "channel 2 bass")) << plain.out;

    const ToolResult over = run_zef(dir, {"size", dir.file("new.zefs"), "--budget", "10", "--against", dir.file("old.zefs")});
    // Going over the budget exits with 1 but still prints the report, including the comparison
    // with the old song.
    EXPECT_EQ(over.status, 1);
    EXPECT_TRUE(contains(over.out, "over by")) << over.out;
    EXPECT_TRUE(contains(over.out, "since ")) << over.out;
    EXPECT_EQ(run_zef(dir, {"size", dir.file("new.zefs"), "--budget", "100000"}).status, 0);

    const ToolResult shrunk = run_zef(dir, {"size", dir.file("new.zefs"), "--shrink", "-o", dir.file("small.zef")});
    ASSERT_EQ(shrunk.status, 0) << shrunk.err;
    ASSERT_EQ(run_zef(dir, {"build", dir.file("new.zefs"), "-o", dir.file("new.zef")}).status, 0);
    // The shrunk file is measured against a plain build of the same source, then compared with it
    // to show that fewer bytes still give the same song.
    EXPECT_LT(read_bytes(dir.file("small.zef")).size(), read_bytes(dir.file("new.zef")).size());
    EXPECT_EQ(run_zef(dir, {"diff", dir.file("new.zef"), dir.file("small.zef")}).status, 0);

    // Errors: one line, exit 2, nothing written.
    write_bytes(dir.file("bad.zef"), bytes_of("ZEB\0garbage"));
    // In turn: a file that is no module, --shrink without an output file, and a budget that is no
    // number.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"size", dir.file("bad.zef"), "--shrink", "-o", dir.file("out.zef")},
          std::vector<std::string>{"size", dir.file("new.zefs"), "--shrink"},
          std::vector<std::string>{"size", dir.file("new.zefs"), "--budget", "lots"}}) {
        const ToolResult result = run_zef(dir, args);
        EXPECT_EQ(result.status, 2) << args[1];
        EXPECT_FALSE(result.err.empty());
        // access gives 0 for a file that exists. Only the first command names out.zef, so that is
        // the one this check watches.
        EXPECT_NE(::access(dir.file("out.zef").c_str(), F_OK), 0);
    }
}

}  // namespace
}  // namespace zef::test
