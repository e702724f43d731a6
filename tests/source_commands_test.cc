// zef build and zef decompile as a musician runs them: files, messages, exit
// status, and nothing written when something is wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "format/module_writer.h"
#include "language/song_source.h"
#include "testing/module_generator.h"
#include "tests/test_files.h"

namespace zef {
namespace {

using test::read_bytes;
using test::run;
using test::TempDir;
using test::write_bytes;

// Standard error is folded into standard output, so a result's out holds messages and ordinary
// output together: an empty out means the command was silent on both.
std::string zef(const std::string& arguments) { return std::string(ZEF_TOOL_PATH) + " " + arguments + " 2>&1"; }

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The distance from the directory's first entry to the default-constructed iterator, which serves
// as the end. Subdirectories count as one entry and are not entered.
size_t files_in(const TempDir& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                             std::filesystem::directory_iterator()));
}

constexpr const char* SONG =
    "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel drums drum-synth\n"
    "route drums -> master\ntrack drums\n  0: tone_pitch=3 tone_decay_time=60\n  0: tone_trigger=200\nend\n";

TEST(BuildCommand, WritesTheCompiledModule) {
    TempDir dir;
    write_text(dir.file("song.zefs"), SONG);
    const test::RunResult built = run(zef("build " + dir.file("song.zefs")));  // default: song.zef
    ASSERT_EQ(built.status, 0) << built.out;
    EXPECT_EQ(built.out, "");
    // The command must write the very bytes that the library's compiler gives for the same text in
    // this process.
    EXPECT_EQ(read_bytes(dir.file("song.zef")), compile_song(SONG).image);
    EXPECT_EQ(run(zef("check " + dir.file("song.zef"))).status, 0);
}

TEST(BuildCommand, ErrorsNameTheLineAndWriteNothing) {
    TempDir dir;
    const std::string song = dir.file("bad.zefs");
    write_text(song, std::string(SONG) + "track drums\n  1: tone_pich=3 tone_trigger=300\nend\n");
    const test::RunResult fresh = run(zef("build " + song + " -o " + dir.file("new.zef")));
    EXPECT_EQ(fresh.status, 2);
    // One run reports both mistakes, in the order they stand in the row. The unknown name is
    // located at the name, the value out of range at the value.
    EXPECT_EQ(fresh.out, song + ":11:6: error: drum-synth channel 'drums' has no parameter 'tone_pich' (did you "
                                "mean 'tone_pitch'?)\n" +
                             song + ":11:31: error: tone_trigger takes 0 to 254, not '300'\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.zef")));

    // An earlier module stays as it was, and no temporary file is left.
    write_bytes(dir.file("old.zef"), {1, 2, 3});
    EXPECT_EQ(run(zef("build " + song + " -o " + dir.file("old.zef"))).status, 2);
    EXPECT_EQ(read_bytes(dir.file("old.zef")), (std::vector<uint8_t>{1, 2, 3}));
    // The two are bad.zefs and old.zef; a leftover temporary file would make a third.
    EXPECT_EQ(files_in(dir), 2u);
}

// A word of a million letters is quoted by its first 61 bytes and "...";
// a word of 64 is quoted whole. Every command that compiles says the same.
TEST(BuildCommand, QuotedWordsAreCutShort) {
    TempDir dir;
    const std::string song = dir.file("long.zefs");
    const std::string word = std::string(1000000, 'w');
    write_text(song, std::string(SONG) + word + " 1\n" + std::string(64, 'v') + " 2\n");
    const std::string expected = song + ":10:1: error: unknown statement '" + std::string(61, 'w') + "...'\n" + song +
                                 ":11:1: error: unknown statement '" + std::string(64, 'v') + "'\n";
    for (const std::string& command : {"build " + song + " -o " + dir.file("out.zef"),
                                       "render " + song + " -o " + dir.file("out.wav"), "check " + song}) {
        SCOPED_TRACE(command);
        const test::RunResult r = run(zef(command));
        EXPECT_EQ(r.status, 2);
        // The whole output is compared, so a command that added a message of its own, or stopped
        // after the first error, would fail here.
        EXPECT_EQ(r.out, expected);
    }
}

TEST(DecompileCommand, RoundTripsThroughFiles) {
    TempDir dir;
    testing::ModuleRandom rng(7);
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> image = write_module(testing::random_valid_module(rng));
        write_bytes(dir.file("m.zef"), image);
        const test::RunResult decompiled = run(zef("decompile " + dir.file("m.zef")));  // default: m.zefs
        ASSERT_EQ(decompiled.status, 0) << decompiled.out;
        const test::RunResult built = run(zef("build " + dir.file("m.zefs") + " -o " + dir.file("again.zef")));
        ASSERT_EQ(built.status, 0) << built.out;
        // Equal bytes are required, not just an equivalent module: the source text must carry
        // everything the image holds.
        EXPECT_EQ(read_bytes(dir.file("again.zef")), image) << "module " << i;
    }
    // Here m.zef is still the last round's module. An output name of "-" sends the source to
    // standard output, where its first character is a '#'.
    const test::RunResult to_stdout = run(zef("decompile " + dir.file("m.zef") + " -o -"));
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.out.substr(0, 1), "#");
}

TEST(SourceCommands, RefuseBadInputAndOutputs) {
    TempDir dir;
    write_text(dir.file("song.zefs"), SONG);
    write_bytes(dir.file("broken.zef"), {'Z', 'E', 'B', 0, 125, 4, 1, 0, 0, 0, 0});
    // Status 2 stands for arguments or contents that are refused, 1 for a file that cannot be
    // opened or created. The message is only a part of the output, so paths around it need not be
    // spelled out.
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"build", 2, "zef: error: no input file given"},
        {"build " + dir.file("song.zefs") + " -o", 2, "-o needs a file name"},
        {"build " + dir.file("song.zefs") + " --fast", 2, "unknown option '--fast'"},
        {"build " + dir.file("none.zefs"), 1, "none.zefs: error: cannot open"},
        {"build " + dir.file("song.zefs") + " -o " + dir.file("no/such/dir.zef"), 1, "error: cannot create"},
        {"build " + dir.file("song.zefs") + " -o " + dir.file("song.zefs"), 2, "is the song source itself"},
        {"decompile " + dir.file("broken.zef") + " -o " + dir.file("broken.zefs"), 2, "the module has no channels"},
        {"decompile " + dir.file("song.zefs") + " -o " + dir.file("x.zefs"), 2, "not a module"},
        {"decompile " + dir.file("song.zefs"), 2, "is the module itself"},
        {"decompile " + dir.file("none.zef"), 1, "cannot open"},
    };
    for (const Case& c : cases) {
        const test::RunResult result = run(zef(c.arguments));
        EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.out;
        EXPECT_NE(result.out.find(c.message), std::string::npos) << c.arguments << "\n" << result.out;
    }
    // The two are the inputs written above, song.zefs and broken.zef.
    EXPECT_EQ(files_in(dir), 2u);  // nothing written by any of them
    // Help succeeds without an input file, although a bare build is refused with status 2.
    EXPECT_EQ(run(zef("build --help")).status, 0);
    EXPECT_EQ(run(zef("decompile --help")).status, 0);
}

}  // namespace
}  // namespace zef
