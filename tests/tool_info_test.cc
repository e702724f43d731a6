// zef info and zef graph: what they tell about a module's channels, order,
// routes and master track.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "format/module_format.h"
#include "format/module_writer.h"
#include "tests/module_fixture.h"
#include "tests/tool_fixture.h"

namespace zef {
namespace {

using test::TempDir;

// Ten rows at 125 bpm x 4 (5292 frames) until master track row 2 slows to
// 30 x 1 (88,200 frames): 2 x 5292 + 8 x 88200 = 716184 frames, 16.240 s.
// Channel 4 renders before channel 3, so the send 3 -> 4 is never heard; nor
// is the send from channel 0, a master track without a device.
ModuleDescription routed_module() {
    // Four pattern rows inside a ten-row song: the pattern length and the window of song rows set
    // below are separate numbers, and the report shows both.
    ModuleChannel drum = test::pattern_channel(CHANNEL_DRUM_SYNTH, 4);
    drum.first_row = 2;
    drum.last_row = 9;
    ModuleDescription m = test::simple_module({drum, test::pattern_channel(CHANNEL_POLY_SYNTH, 2, 3),
                                               test::pattern_channel(CHANNEL_REVERB, 1),
                                               test::pattern_channel(CHANNEL_STEREO_DELAY, 1)},
                                              10);
    // The three lists are volume, rows per beat and bpm, one value per row. 255 means no change in
    // that row, so row 0 changes nothing, row 1 sets only the volume, and row 2 sets both tempo
    // values.
    m.channels[0] = test::master_track({255, 200, 255}, {255, 255, 1}, {255, 255, 30});
    // A channel's step is its place in this list, counted from 1: channel 4 stands third and is
    // step 3, channel 3 is step 4. The master track closes the list and is not rendered.
    m.order = {1, 2, 4, 3, 0};
    // Each route is source, destination, amount. The routes keep this order in the report, where
    // they are numbered from 0.
    m.routes = {{1, 3, 200}, {2, 3, 255}, {3, 0, 255}, {3, 4, 50}, {4, 0, 255}, {0, 3, 10}};
    return m;
}

// Returns the full path, which the tests pass to the tool and also expect to find in its report.
std::string write_module_file(const TempDir& dir, const ModuleDescription& m, const char* name = "song.zef") {
    const std::string path = dir.file(name);
    test::write_bytes(path, write_module(m));
    return path;
}

TEST(ToolInfo, TextReportsTempoDurationChannelsOrderRoutesAndMasterChanges) {
    TempDir dir;
    const std::string path = write_module_file(dir, routed_module());
    const test::ToolResult r = test::run_zef(dir, {"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole text is compared, so column widths and blank lines count too. A row is 44100 x 60
    // / (125 x 4) = 5292 frames at first and 44100 x 60 / (30 x 1) = 88200 from row 2 on. Channel
    // 2 has no window set and shows the full range 0-65535, while effects and the master track
    // show a dash.
    EXPECT_EQ(r.out, "module:     " + path + "\n" +
                         "tempo:      125 bpm x 4 rows per beat = 5292 frames per row\n"
                         "rows:       10\n"
                         "duration:   00:16.240 (716184 frames at 44100 Hz, master track applied)\n"
                         "channels:   5\n"
                         "\n"
                         "  ch  type             voices   rows  window       renders\n"
                         "   0  master-track          -      3  -            mix output\n"
                         "   1  drum-synth            0      4  2-9          step 1\n"
                         "   2  poly-synth            3      2  0-65535      step 2\n"
                         "   3  reverb                0      1  -            step 4\n"
                         "   4  stereo-delay          0      1  -            step 3\n"
                         "\n"
                         "order:     1 2 4 3 0 (the last entry is not rendered)\n"
                         "routes:     6\n"
                         "    0    1 -> 3    amount 200\n"
                         "    1    2 -> 3    amount 255\n"
                         "    2    3 -> 0    amount 255\n"
                         "    3    3 -> 4    amount  50  not heard\n"
                         "    4    4 -> 0    amount 255\n"
                         "    5    0 -> 3    amount  10  not heard\n"
                         "master:     channel 0, length 3, 2 rows with changes\n"
                         "  row 1: volume 200 (5292 frames per row)\n"
                         "  row 2: rows per beat 1 bpm 30 (88200 frames per row)\n");
    // A successful report leaves standard error empty, so warnings would fail here as well.
    EXPECT_EQ(r.err, "");
}

// A minimal JSON reader: enough to prove the document well-formed and to
// pull out scalar values by path ("channels.2.voices").
class Json {
public:
    // Keeps a reference to the text, not a copy: the string must outlive the reader, so pass a
    // named result and never a temporary.
    explicit Json(const std::string& text) : text_(text) {}
    // Call it once, before get(): the position is not rewound. The document must be a single
    // value, with nothing but white space around it.
    bool parse() {
        skip();
        if (!value("")) return false;
        skip();
        return at_ == text_.size();
    }
    // Only scalars are recorded, so the path of an object or array, such as "channels", gives
    // "<missing>" just as an unknown path does.
    std::string get(const std::string& path) const {
        const auto it = scalars_.find(path);
        return it == scalars_.end() ? std::string("<missing>") : it->second;
    }

private:
    void skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Moves past the word only when it matches, so value() can try one word after another from the
    // same position.
    bool literal(const char* word) {
        const std::string w = word;
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Reads a quoted string and appends its contents to `out`, which callers pass in empty. Fails
    // when there is no opening quote or the text ends before the closing one.
    bool string(std::string& out) {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        ++at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            // JSON forbids raw control characters inside strings; they have to be escaped.
            if (static_cast<unsigned char>(text_[at_]) < 0x20) return false;
            // Drops the backslash and keeps the character after it, so an escaped quote does not
            // end the string. The name quote\"d.zef in the report is read back as quote"d.zef and
            // can be compared with the real path.
            if (text_[at_] == '\\') ++at_;
            out += text_[at_++];
        }
        if (at_ >= text_.size()) return false;
        ++at_;
        return true;
    }
    // Reads one value of any kind and calls itself for members and elements, with `path` growing
    // on the way down. Returning false at any depth ends the whole parse.
    bool value(const std::string& path) {
        skip();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        // The top level adds no dot, so its members are named "bpm" and not ".bpm".
        const std::string prefix = path.empty() ? path : path + ".";
        if (c == '{' || c == '[') {
            ++at_;
            skip();
            const char close = c == '{' ? '}' : ']';
            // An empty object or array is accepted here, because the loop below demands at least
            // one value. The comma expression steps past the closing bracket and then returns
            // true.
            if (at_ < text_.size() && text_[at_] == close) return ++at_, true;
            for (int index = 0;; ++index) {
                // Array elements use their index as the key: the voices of the third channel are
                // found at "channels.2.voices".
                std::string key = std::to_string(index);
                if (c == '{') {
                    key.clear();
                    skip();
                    if (!string(key)) return false;
                    skip();
                    // The test itself steps past the colon.
                    if (at_ >= text_.size() || text_[at_++] != ':') return false;
                }
                if (!value(prefix + key)) return false;
                skip();
                // After a comma the loop needs another member or element, so a trailing comma as
                // in [1,] is refused.
                if (at_ < text_.size() && text_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < text_.size() && text_[at_] == close) return ++at_, true;
                return false;
            }
        }
        std::string scalar;
        if (c == '"') {
            if (!string(scalar)) return false;
        } else if (literal("true")) {
            scalar = "true";
        } else if (literal("false")) {
            scalar = "false";
        } else if (literal("null")) {
            scalar = "null";
        } else {
            // A number is kept as it is written, so a test can also check its digits: 16.240000
            // keeps its zeros.
            const size_t start = at_;
            while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                          text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == '+')) {
                ++at_;
            }
            // Nothing was taken, so this character cannot start a value; a bare word such as nan
            // ends up here.
            if (at_ == start) return false;
            scalar = text_.substr(start, at_ - start);
        }
        // Strings lose their quotes, so the word null and the string "null" look the same to
        // get().
        scalars_[path] = scalar;
        return true;
    }

    // A reference to the caller's string; see the constructor.
    const std::string& text_;
    size_t at_ = 0;
    std::map<std::string, std::string> scalars_;
};

TEST(ToolInfo, JsonHoldsTheSameFacts) {
    TempDir dir;
    // The quote in the file name has to be escaped in the report, or the document does not parse.
    const std::string path = write_module_file(dir, routed_module(), "quote\"d.zef");
    const test::ToolResult r = test::run_zef(dir, {"info", path, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    Json json(r.out);
    ASSERT_TRUE(json.parse()) << r.out;
    // Expected values are the text of the scalars, whatever their JSON type. Where a setting does
    // not apply the report says null: the master track has no device, and row 1 of the master
    // track changes the volume but not the bpm.
    const std::pair<const char*, std::string> facts[] = {
        {"module", path},
        {"bpm", "125"},
        {"rows_per_beat", "4"},
        {"frames_per_row", "5292"},
        {"song_rows", "10"},
        {"frames", "716184"},
        {"duration", "00:16.240"},
        {"duration_seconds", "16.240000"},
        {"channel_count", "5"},
        {"channels.0.device", "null"},
        {"channels.1.type_name", "drum-synth"},
        {"channels.1.first_row", "2"},
        {"channels.1.last_row", "9"},
        {"channels.1.generator", "true"},
        {"channels.2.device", "PolySynth"},
        {"channels.2.voices", "3"},
        {"channels.3.steps.0", "4"},
        {"channels.4.row_count", "1"},
        {"order.2", "4"},
        {"routes.3.source", "3"},
        {"routes.3.destination", "4"},
        {"routes.3.amount", "50"},
        {"routes.3.heard", "false"},
        {"routes.4.heard", "true"},
        {"routes.5.heard", "false"},
        {"master_track.length", "3"},
        {"master_track.changes.0.row", "1"},
        {"master_track.changes.0.volume", "200"},
        {"master_track.changes.0.bpm", "null"},
        {"master_track.changes.1.bpm", "30"},
        {"master_track.changes.1.frames_per_row", "88200"},
    };
    for (const auto& [key, expected] : facts) EXPECT_EQ(json.get(key), expected) << key;
    // Indexes run from 0 to 5, so a missing entry 6 shows that there is no seventh route.
    EXPECT_EQ(json.get("routes.6.source"), "<missing>");
}

// Durations at the ends of the tempo range, rounded to the millisecond.
TEST(ToolInfo, DurationsAreRoundedToTheMillisecond) {
    struct Case {
        uint8_t bpm, rows_per_beat;
        int32_t rows;
        const char* duration;
    };
    // The first case has 44100 x 60 / (126 x 7) = 3000 frames per row, times 3368 rows. The two at
    // 254 x 254 have 41 frames per row and round in opposite directions: 0.930 ms up to 1, 11.156
    // ms down to 11. The twelve-row case also shows that the total is rounded once; twelve rows
    // rounded one by one would give 12 ms.
    const Case cases[] = {
        {126, 7, 3368, "03:49.116"},  // 10104000 frames = 229115.646 ms
        {30, 1, 1, "00:02.000"},      // 88200 frames
        {254, 254, 1, "00:00.001"},   // 41 frames = 0.930 ms
        {254, 254, 12, "00:00.011"},  // 492 frames = 11.156 ms
        {125, 4, 0, "00:00.000"},
        {125, 4, -5, "00:00.000"},    // no rows are rendered
        {60, 1, 100, "01:40.000"},    // a row a second
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        // The module has no channels of its own: the duration comes from the row count and the
        // tempo. Each case uses the same file name again.
        const std::string path = write_module_file(dir, test::simple_module({}, c.rows, c.bpm, c.rows_per_beat));
        const test::ToolResult r = test::run_zef(dir, {"info", path, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        Json json(r.out);
        ASSERT_TRUE(json.parse());
        EXPECT_EQ(json.get("duration"), c.duration);
    }
}

TEST(ToolGraph, DotHasANodePerChannelAndAnEdgePerRoute) {
    TempDir dir;
    const std::string path = write_module_file(dir, routed_module());
    const test::ToolResult r = test::run_zef(dir, {"graph", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& dot = r.out;
    // rfind with position 0 matches only at the very start, so this is a "starts with" test.
    EXPECT_EQ(dot.rfind("digraph zef {\n", 0), 0u);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
    // Node lines and dashed edges stop before their last attributes, which leaves the styling free
    // to change. Edges that are heard are given up to the line's end, which proves that they carry
    // no dashed style.
    for (const char* line : {
             "  c0 [label=\"0: master-track\\nmix output\"",
             "  c1 [label=\"1: drum-synth\\nstep 1\"",
             "  c2 [label=\"2: poly-synth\\nstep 2\"",
             "  c3 [label=\"3: reverb\\nstep 4\"",
             "  c4 [label=\"4: stereo-delay\\nstep 3\"",
             "  c1 -> c3 [label=\"200\"];\n",
             "  c2 -> c3 [label=\"255\"];\n",
             "  c3 -> c0 [label=\"255\"];\n",
             "  c3 -> c4 [label=\"50\", style=dashed",
             "  c4 -> c0 [label=\"255\"];\n",
             "  c0 -> c3 [label=\"10\", style=dashed",
         }) {
        EXPECT_TRUE(test::contains(dot, line)) << line;
    }
    // The list above would not notice an extra edge, so the arrows are counted: one for each of
    // the six routes.
    size_t edges = 0;
    for (size_t at = dot.find(" -> "); at != std::string::npos; at = dot.find(" -> ", at + 1)) ++edges;
    EXPECT_EQ(edges, 6u);

    // -o FILE.dot holds the same text.
    const test::ToolResult to_file = test::run_zef(dir, {"graph", path, "-o", dir.file("g.dot")});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(test::read_bytes(dir.file("g.dot")), test::bytes_of(dot));
}

// A stand-in for Graphviz's dot on PATH: records its arguments and writes
// the file named by -o, or fails.
void fake_dot(const TempDir& dir, bool succeed) {
    // Does nothing when the directory is already there, as in the test that runs first with an
    // empty one.
    std::filesystem::create_directories(dir.file("bin"));
    // The script saves one argument per line, so a name with spaces stays visibly whole. It reads
    // its input to the end before finishing, so a program piping text to it is not cut off. "$3"
    // is the output file when the arguments are -Tsvg, -o and the name.
    const std::string script = dir.file("bin/dot");
    // PATH holds only this directory, so the script uses shell built-ins.
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir.file("bin/args") << "'\n"
                             "while read -r line; do :; done\n"
                          << (succeed ? "printf '<svg/>' > \"$3\"\n" : "echo 'dot: syntax error' >&2; exit 3\n");
    // Without the execute permission the script could not be run. The stream above is a temporary,
    // closed at the end of its statement, so the script is complete and no longer open for writing
    // by now.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

TEST(ToolGraph, PicturesAreDrawnByDotWithoutAShell) {
    TempDir dir;
    const std::string path = write_module_file(dir, routed_module());
    fake_dot(dir, true);
    // A name that a shell would split and run.
    const std::string picture = dir.file("a b;touch pwned.svg");
    // Replacing PATH hides any Graphviz installed on the machine. The tool itself is started by
    // its full path, so it does not need PATH.
    const test::ToolResult r = test::run_zef(dir, {"graph", path, "-o", picture}, {"PATH=" + dir.file("bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The picture under its full odd name holds what the script wrote, so the name was passed on
    // in one piece.
    EXPECT_EQ(test::read_bytes(picture), test::bytes_of("<svg/>"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned.svg")));
    const std::vector<uint8_t> args = test::read_bytes(dir.file("bin/args"));
    const std::string text(args.begin(), args.end());
    // The format comes from the extension of the output name, here .svg.
    EXPECT_EQ(text.substr(0, text.find('\n')), "-Tsvg");
    // dot wrote a temporary beside the picture, renamed into place.
    EXPECT_TRUE(test::contains(text, dir.file(".a b;touch pwned.svg."))) << text;
}

TEST(ToolGraph, AMissingOrFailingDotLeavesTheEarlierPicture) {
    TempDir dir;
    const std::string path = write_module_file(dir, routed_module());
    const std::string picture = dir.file("graph.png");
    test::write_bytes(picture, test::bytes_of("earlier"));
    // Lists the directory to show that no temporary picture stays behind after a failure. The
    // fixture has removed its own .stderr file by then. Subdirectories are not entered, so what
    // lies in bin does not matter.
    const auto only_the_picture_and_module = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "graph.png" || name == "song.zef" || name == "bin") << name;
        }
    };

    // An empty bin as the whole PATH makes dot impossible to find, even on a machine that has it.
    std::filesystem::create_directories(dir.file("bin"));
    const test::ToolResult missing = test::run_zef(dir, {"graph", path, "-o", picture}, {"PATH=" + dir.file("bin")});
    // Status 1 is a request that failed while running; the refused file name at the end of this
    // test gives 2.
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(test::contains(missing.err, "cannot run Graphviz's 'dot'")) << missing.err;
    // The message also names the way out that needs no Graphviz: writing the dot text itself.
    EXPECT_TRUE(test::contains(missing.err, "-o FILE.dot")) << missing.err;
    EXPECT_EQ(test::read_bytes(picture), test::bytes_of("earlier"));
    only_the_picture_and_module();

    // The same bin now holds a dot that complains and exits with 3. Both its own message and its
    // exit status must reach the user.
    fake_dot(dir, false);
    const test::ToolResult failing = test::run_zef(dir, {"graph", path, "-o", picture}, {"PATH=" + dir.file("bin")});
    EXPECT_EQ(failing.status, 1);
    EXPECT_TRUE(test::contains(failing.err, "dot: syntax error")) << failing.err;
    EXPECT_TRUE(test::contains(failing.err, "exit status 3")) << failing.err;
    EXPECT_EQ(test::read_bytes(picture), test::bytes_of("earlier"));
    std::filesystem::remove(dir.file("bin/args"));
    only_the_picture_and_module();

    // An extension outside the known list is refused with a message that names the accepted ones.
    const test::ToolResult unknown = test::run_zef(dir, {"graph", path, "-o", dir.file("graph.jpg")});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(test::contains(unknown.err, "name it .dot, .gv, .svg, .png or .pdf")) << unknown.err;
}

}  // namespace
}  // namespace zef

namespace zef {
namespace {

// The routes give no amount and the song states no order: the graph below shows 255 for kick ->
// room, with kick as step 1 and room as step 2. Row 0 of the track is written in two lines.
constexpr const char* NAMED_SONG =
    "bpm 125\nrows_per_beat 4\nchannel master master-track\nchannel kick drum-synth\nchannel room reverb\n"
    "route kick -> room\nroute room -> master\ntrack kick\n  0: tone_pitch=3 tone_decay_time=60\n"
    "  0: tone_trigger=200\nend\n";

// info, check and graph take a song source as render does: compiled in
// memory, reported as the module it builds.
TEST(ToolInfo, SongSourcesAreReportedAsTheModuleTheyBuild) {
    TempDir dir;
    const std::string source = dir.file("song.zefs");
    test::write_bytes(source, test::bytes_of(NAMED_SONG));
    const std::string module = dir.file("song.zef");
    // Everything below compares against this module, so the test stops here if the build fails.
    ASSERT_EQ(test::run_zef(dir, {"build", source, "-o", module}).status, 0);

    const test::ToolResult from_source = test::run_zef(dir, {"info", source});
    const test::ToolResult from_module = test::run_zef(dir, {"info", module});
    ASSERT_EQ(from_source.status, 0) << from_source.err;
    ASSERT_EQ(from_module.status, 0) << from_module.err;
    // The same report but for the name on its first line.
    const auto body = [](const std::string& text) { return text.substr(text.find('\n')); };
    // Only the first line may differ, since it holds the path that was given; everything from the
    // first newline on must be equal.
    EXPECT_EQ(body(from_source.out), body(from_module.out));
    EXPECT_EQ(from_source.out.substr(0, from_source.out.find('\n')), "module:     " + source);

    const test::ToolResult checked = test::run_zef(dir, {"check", source});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, source + ": ok\n");

    // The source's graph names the nodes by their channels' names.
    const test::ToolResult graph = test::run_zef(dir, {"graph", source});
    ASSERT_EQ(graph.status, 0) << graph.err;
    // A node built from a source shows the channel's name, with its type in brackets.
    for (const char* line : {"  c0 [label=\"0: master (master-track)\\nmix output\"",
                             "  c1 [label=\"1: kick (drum-synth)\\nstep 1\"", "  c2 [label=\"2: room (reverb)\\nstep 2\"",
                             "  c1 -> c2 [label=\"255\"];\n"}) {
        EXPECT_TRUE(test::contains(graph.out, line)) << line << "\n" << graph.out;
    }
    // The same channel read from the built module shows only its type, so the names come from the
    // source and not from the module.
    EXPECT_TRUE(test::contains(test::run_zef(dir, {"graph", module}).out, "  c1 [label=\"1: drum-synth\\nstep 1\""));

    // A source that does not compile: its errors, and no report.
    const std::string broken = dir.file("broken.zefs");
    // The misspelt word opens the second line, which gives the position 2:1 expected below.
    test::write_bytes(broken, test::bytes_of("bpm 125\nchannle master master-track\n"));
    for (const char* command : {"info", "check", "graph"}) {
        SCOPED_TRACE(command);
        const test::ToolResult r = test::run_zef(dir, {command, broken});
        EXPECT_EQ(r.status, 2);
        // Nothing goes to standard output, so a program reading the report never takes part of one
        // for a result.
        EXPECT_EQ(r.out, "");
        // Only the start is fixed: path, line, column and the word error. The wording after it is
        // free to change.
        EXPECT_EQ(r.err.rfind(broken + ":2:1: error: ", 0), 0u) << r.err;
    }
}

// A file name is any bytes; the JSON report stays valid UTF-8, each byte
// that is not part of a character given as U+FFFD.
TEST(ToolInfo, JsonOfAFileNameThatIsNotUtf8StaysValid) {
    TempDir dir;
    // 0xff never occurs in UTF-8, and 0xe2 0x82 begins a three-byte character that the dash cuts
    // short; 0xc3 0xa9 is a complete character. The dash and the dot also end the hex escapes
    // before them, which would otherwise take in any hex digits that follow.
    const std::string name = dir.file("b\xff\xe2\x82-\xc3\xa9.zef");
    test::write_bytes(name, write_module(test::simple_module({}, 4)));
    const test::ToolResult r = test::run_zef(dir, {"info", name, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::contains(r.out, "\"module\": \"" + dir.file("b\\ufffd\\ufffd\\ufffd-\xc3\xa9.zef") + "\",\n"))
        << r.out;
    // The reader does not check UTF-8 itself; it shows that the escapes leave the document
    // well-formed, while the comparison above checks the bytes.
    Json json(r.out);
    EXPECT_TRUE(json.parse());
}

}  // namespace
}  // namespace zef
