// What a user sees for corrupt and hostile module files: one line naming the
// file, the field and its byte offset, exit status 2, and no output left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "format/module_format.h"
#include "format/module_writer.h"
#include "tests/module_fixture.h"
#include "tests/tool_fixture.h"

namespace zef {
namespace {

using test::TempDir;

// 85 bytes. Offsets: channel count 10, types 11-13, order 14-16, route
// count 17, routes 18-23, master track block 24 (length 24-25, volume
// 26-27, rows per beat 28-29, bpm 30-31), drum block 32 (first_row 32,
// last_row 34, row_count 36, voices 38, pattern 39-72), reverb block 73
// (pattern 80-84).
std::vector<uint8_t> base_module() {
    // Channel 0 is the master track set below. Channel 1 is a drum of 2 rows, 2 x 17 = 34 pattern
    // bytes (39-72), and channel 2 a reverb of 1 row, 5 bytes (80-84). The last argument gives the
    // song 4 rows, which the checks of --rows count on. A change to any of these moves the offsets
    // and the byte counts in the tables below.
    ModuleDescription m = test::simple_module({test::pattern_channel(CHANNEL_DRUM_SYNTH, 2),
                                               test::pattern_channel(CHANNEL_REVERB, 1)},
                                              4);
    // Each pair is one column with an entry for row 0 and one for row 1, and the columns are
    // stored one after another, so row 1's bpm is at 26 + 2 + 2 + 1 = 31. An entry of 255 sets
    // nothing: a case below that puts bpm 0 into row 1 is still reported with the header's 4 rows
    // per beat.
    m.channels[0] = test::master_track({255, 255}, {255, 255}, {255, 255});
    // A route takes 3 bytes, source first and destination second. Route 0 is at 18-20 and route 1
    // at 21-23, so byte 19 is the destination of route 0 and byte 21 the source of route 1.
    m.routes = {{1, 2, 255}, {2, 0, 255}};
    return write_module(m);
}

// One way to damage the base module and the complaint it must cause. The damage works in place on
// a copy and may change its length as well as its bytes.
struct HostileCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;  // what follows "error: "
};

// The sizes in the messages follow from the layout of the 85 bytes. 255 channels need 2 x 255 =
// 510 bytes of types and order, and 85 - 11 = 74 are left. 200 routes need 200 x 3 = 600, with 67
// left after offset 18. A master track of 65535 rows needs 65535 x 3 = 196605, a drum pattern of
// 65535 rows 65535 x 17 = 1114095. Most cases damage one field, so that no other check can answer
// first; the tempo and voice cases need two, since 11 voices are refused for the poly synth that
// byte 12 has to name.
const HostileCase HOSTILE_CASES[] = {
    {"empty", [](auto& b) { b.clear(); }, "module header truncated (need 11 bytes, 0 left) (offset 0)"},
    {"header cut", [](auto& b) { b.resize(7); }, "module header truncated (need 11 bytes, 7 left) (offset 0)"},
    {"not a module", [](auto& b) { b[0] = 'R'; },
     "not a module: the first bytes are not \"ZEB\" and a zero byte (offset 0)"},
    {"zero bpm", [](auto& b) { b[4] = 0; }, "bpm is 0 (offset 4)"},
    {"zero rows per beat", [](auto& b) { b[5] = 0; }, "rows per beat is 0 (offset 5)"},
    {"row longer than the buffers", [](auto& b) { b[4] = 29, b[5] = 1; },
     "the song's tempo of bpm 29 x rows per beat 1 = 29 rows a minute is below the minimum of 30 (a row would not "
     "fit 88200 frames) (offset 4)"},
    {"no channels", [](auto& b) { b[10] = 0; }, "the module has no channels (offset 10)"},
    {"enormous channel count", [](auto& b) { b[10] = 255; },
     "channel table truncated (need 510 bytes, 74 left) (offset 11)"},
    {"type without a device", [](auto& b) { b[12] = 12; },
     "channel 1 has type 12, which is not a known channel type (offset 12)"},
    {"type beyond the table", [](auto& b) { b[13] = 200; },
     "channel 2 has type 200, which is not a known channel type (offset 13)"},
    {"order index out of range", [](auto& b) { b[15] = 3; },
     "processing order entry 1 names channel 3, but the module has 3 channels (offset 15)"},
    {"enormous route count", [](auto& b) { b[17] = 200; },
     "route table truncated (need 600 bytes, 67 left) (offset 18)"},
    {"route source out of range", [](auto& b) { b[21] = 40; },
     "route 1 names channel 40, but the module has 3 channels (offset 21)"},
    {"route destination out of range", [](auto& b) { b[19] = 255; },
     "route 0 names channel 255, but the module has 3 channels (offset 19)"},
    {"master track cut", [](auto& b) { b.resize(28); },
     "master track of channel 0 truncated (need 6 bytes, 2 left) (offset 26)"},
    {"enormous master track", [](auto& b) { b[24] = 0xFF, b[25] = 0xFF; },
     "master track of channel 0 truncated (need 196605 bytes, 59 left) (offset 26)"},
    {"pattern cut", [](auto& b) { b.resize(60); }, "pattern of channel 1 truncated (need 34 bytes, 21 left) (offset 39)"},
    {"enormous row count", [](auto& b) { b[36] = 0xFF, b[37] = 0xFF; },
     "pattern of channel 1 truncated (need 1114095 bytes, 46 left) (offset 39)"},
    {"block header cut", [](auto& b) { b.resize(76); },
     "block header of channel 2 truncated (need 7 bytes, 3 left) (offset 73)"},
    {"too many voices", [](auto& b) { b[12] = CHANNEL_POLY_SYNTH, b[38] = 11; },
     "channel 1 (poly-synth) has 11 voices; at most 10 are possible (offset 38)"},
    {"trailing bytes", [](auto& b) { b.insert(b.end(), {1, 2, 3}); }, "3 bytes follow the last channel block (offset 85)"},
    {"master track sets bpm 0", [](auto& b) { b[31] = 0; },
     "master track row 1 sets a tempo of bpm 0 x rows per beat 4 = 0 rows a minute is below the minimum of 30 (a row "
     "would not fit 88200 frames) (offset 31)"},
    {"master track tempo beyond the buffers", [](auto& b) { b[28] = 1, b[30] = 20; },
     "master track row 0 sets a tempo of bpm 20 x rows per beat 1 = 20 rows a minute is below the minimum of 30 (a "
     "row would not fit 88200 frames) (offset 30)"},
    // 2147483647 rows x 5292 frames.
    {"enormous song", [](auto& b) { b[6] = 0xFF, b[7] = 0xFF, b[8] = 0xFF, b[9] = 0x7F; },
     "the song's 11364483459924 frames do not fit a WAV file (at most 1073741814) (offset 6)"},
};

// Runs the tool's check command on one damaged copy after another and compares everything it
// prints, so a second line or a changed offset fails as well.
TEST(ToolErrors, EachHostileModuleGetsOneLineWithItsFieldAndOffset) {
    TempDir dir;
    // A file that cannot be opened gives status 1, which keeps it apart from the 2 of a file with
    // bad contents.
    ASSERT_EQ(test::run_zef(dir, {"check", dir.file("missing.zef")}).status, 1);
    {
        // The undamaged module has to pass first. Otherwise the cases below could be refused for a
        // fault they all share.
        const std::string path = dir.file("base.zef");
        test::write_bytes(path, base_module());
        const test::ToolResult ok = test::run_zef(dir, {"check", path});
        ASSERT_EQ(ok.status, 0) << ok.err;
    }
    for (const HostileCase& c : HOSTILE_CASES) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that damage does not add up from one to the next.
        std::vector<uint8_t> bytes = base_module();
        c.damage(bytes);
        const std::string path = dir.file("song.zef");
        // The name is the same in every case, so the write has to replace the whole file: leftover
        // bytes of a longer case would change the "left" counts of a shorter one.
        test::write_bytes(path, bytes);
        const test::ToolResult r = test::run_zef(dir, {"check", path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "zef: " + path + ": error: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// Every command that reads a module reports the same line and writes nothing.
TEST(ToolErrors, EveryCommandRefusesAnInvalidModuleAlike) {
    TempDir dir;
    std::vector<uint8_t> bytes = base_module();
    // The source of route 1 becomes channel 40, while the module has channels 0 to 2.
    bytes[21] = 40;
    const std::string path = dir.file("song.zef");
    test::write_bytes(path, bytes);
    const std::string line = "zef: " + path + ": error: route 1 names channel 40, but the module has 3 channels (offset 21)\n";
    // Both forms of info, output to a named file and output to standard output are all here,
    // because each could start writing before the module has been checked.
    const std::vector<std::vector<std::string>> commands = {
        {"info", path},
        {"info", path, "--json"},
        {"graph", path},
        {"graph", path, "-o", dir.file("g.dot")},
        {"render", path, "-o", dir.file("out.wav")},
        {"render", path, "-o", "-"},
        {"check", path},
        {"decompile", path, "-o", dir.file("song.zefs")},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const test::ToolResult r = test::run_zef(dir, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, line);
        // For render with "-o -" this also means that not even a WAV header went out before the
        // refusal.
        EXPECT_EQ(r.out, "");
    }
    // Nothing but the module (no output, no temporary) is in the directory.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "song.zef");
        ++files;
    }
    // The loop accepts no name but song.zef, so a count of 1 also shows that the input is still
    // there.
    EXPECT_EQ(files, 1);
}

// Status 1 stands for a file that cannot be opened or read, 2 for contents that are no module and
// for a wrong command line.
TEST(ToolErrors, UnreadableModulesAndUsageErrorsKeepTheirStatus) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string missing = dir.file("missing.zef");
    // The test never creates a.zef, b.zef or x.zef. Their cases expect the usage error and not
    // "cannot open", so the command line has to be checked before any file is opened.
    const std::vector<Case> cases = {
        {{"info", missing}, 1, "zef: " + missing + ": error: cannot open: No such file or directory\n"},
        {{"graph", missing}, 1, "zef: " + missing + ": error: cannot open: No such file or directory\n"},
        {{"render", missing}, 1, "zef: " + missing + ": error: cannot open: No such file or directory\n"},
        {{"info", dir.path().string()}, 1, "zef: " + dir.path().string() + ": error: cannot read: Is a directory\n"},
        // A device that never ends is read only as far as the loader needs.
        {{"info", "/dev/zero"}, 2,
         "zef: /dev/zero: error: not a module: the first bytes are not \"ZEB\" and a zero byte (offset 0)\n"},
        {{"render", "/dev/urandom", "-o", dir.file("x.wav")}, 2,
         "zef: /dev/urandom: error: not a module: the first bytes are not \"ZEB\" and a zero byte (offset 0)\n"},
        {{"decompile", "/dev/zero", "-o", dir.file("x.zefs")}, 2,
         "zef: /dev/zero: error: not a module: the first bytes are not \"ZEB\" and a zero byte (offset 0)\n"},
        {{}, 2, "zef: error: no command given\nusage: zef COMMAND [ARGUMENTS] (see zef --help)\n"},
        {{"mix", "x.zef"}, 2, "zef: error: unknown command 'mix'\nusage: zef COMMAND [ARGUMENTS] (see zef --help)\n"},
        {{"info"}, 2, "zef: error: no module given\nusage: zef info MODULE [--json]\n"},
        {{"info", "a.zef", "--yaml"}, 2, "zef: error: unknown option '--yaml'\nusage: zef info MODULE [--json]\n"},
        {{"graph", "a.zef", "b.zef"}, 2, "zef: error: graph takes one module file\nusage: zef graph MODULE [-o FILE]\n"},
        {{"graph", "a.zef", "-o"}, 2, "zef: error: option '-o' needs a value\nusage: zef graph MODULE [-o FILE]\n"},
    };
    for (const Case& c : cases) {
        // The case without arguments has no first element to name.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        const test::ToolResult r = test::run_zef(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    const test::ToolResult version = test::run_zef(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(test::contains(version.out, "zef ")) << version.out;
}

// play and render check --mute, --solo, --rows and --threads alike, with
// one set of messages; a song without rows says so whether or not --rows was given.
TEST(ToolErrors, PlayAndRenderCheckTheirChoiceOfTheSongAlike) {
    TempDir dir;
    const std::string path = dir.file("song.zef");
    test::write_bytes(path, base_module());
    // A song of 0 rows, for the last case of the table.
    const std::string empty = dir.file("empty.zef");
    test::write_bytes(empty, write_module(test::simple_module({}, 0)));
    // Whether this build of the tool can play is read from its version text; without playback the
    // play half of each case is skipped.
    const bool playback = test::contains(test::run_zef(dir, {"--version"}).out, "playback");
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool render;  // render takes it too (an empty render is a WAV header)
    };
    // In "1,2" channel 1 is a drum and may be soloed, so the message has to name channel 2. "1:5"
    // goes past the 4 rows, and "3:2" is in the wrong order. "2:2" is a valid range with nothing
    // in it, which only play refuses.
    const std::vector<Case> cases = {
        {{path, "--mute", "5"}, "channel 5 does not exist: the module has 3 channels (0 to 2)", true},
        {{path, "--solo", "1,2"},
         "channel 2 is a reverb: '--solo' takes generator channels (drum, mono or poly synths); to silence an "
         "effect's sends use '--mute'",
         true},
        {{path, "--rows", "1:5"}, "'--rows 1:5' is outside the song, which has 4 rows (0 to 3)", true},
        {{path, "--rows", "3:2"}, "'--rows' takes A:B with 0 <= A <= B", true},
        {{path, "--mute"}, "option '--mute' needs a value", true},
        {{path, "--threads", "0"}, "'--threads' takes a number from 1 to 1024", true},
        {{path, "--rows", "2:2"}, "'--rows' gives no rows", false},
        {{empty}, "the song has no rows", false},
    };
    for (const Case& c : cases) {
        for (const std::string command : {"play", "render"}) {
            if ((command == "play" && !playback) || (command == "render" && !c.render)) continue;
            std::vector<std::string> args = {command};
            // The output option goes before the case's own arguments: "--mute" without a value has
            // to stay last, or "-o" would stand where its value is missing.
            if (command == "render") args.insert(args.end(), {"-o", dir.file("out.wav")});
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(command + " " + c.args.back());
            const test::ToolResult r = test::run_zef(dir, args);
            EXPECT_EQ(r.status, 2);
            // Only the first line is compared, so text after it may differ between the commands.
            // Without a line break find gives npos and substr keeps the whole text.
            EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "zef: error: " + c.message);
        }
    }
    // Checked once after all the runs: each render case is one that fails, so none of them may
    // have left the file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

// An empty name for -o is refused by every command that takes one, and a
// name that starts with a dot keeps it: ".hidden" renders to ".hidden.wav".
TEST(ToolErrors, OutputNamesEmptyOrStartingWithADot) {
    TempDir dir;
    const std::string path = dir.file("song.zef");
    test::write_bytes(path, base_module());
    for (const std::string command : {"render", "build", "decompile", "graph"}) {
        SCOPED_TRACE(command);
        const test::ToolResult r = test::run_zef(dir, {command, path, "-o", ""});
        EXPECT_EQ(r.status, 2);
        // The option is named with quotes or without them, depending on the command, and either
        // wording will do.
        EXPECT_TRUE(test::contains(r.err.substr(0, r.err.find('\n')), "-o' needs a file name") ||
                    test::contains(r.err.substr(0, r.err.find('\n')), "-o needs a file name"))
            << r.err;
    }
    const std::string hidden = dir.file(".hidden");
    test::write_bytes(hidden, base_module());
    // No -o here, so the output name comes from the module's name.
    const test::ToolResult r = test::run_zef(dir, {"render", hidden, "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file(".hidden.wav")));
    // This name would come out if ".hidden" were taken for an extension and replaced.
    EXPECT_FALSE(std::filesystem::exists(dir.file(".wav")));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // Any other name, such as a temporary file or an output of the refused commands above,
        // fails here.
        EXPECT_TRUE(entry.path().filename() == "song.zef" || entry.path().filename() == ".hidden" ||
                    entry.path().filename() == ".hidden.wav" || entry.path().filename() == ".stderr")
            << entry.path();
    }
}

}  // namespace
}  // namespace zef
