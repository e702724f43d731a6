// zef render's parts and single channels: --rows, -o - on a pipe, --mute,
// --solo and --stats, and the errors of its options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "render/wav_format.h"
#include "format/module_format.h"
#include "format/module_writer.h"
#include "tests/module_fixture.h"
#include "tests/tool_fixture.h"

namespace zef {
namespace {

using test::TempDir;
using test::u32_at;

// A drum row that starts only the noise section: decay time (byte 12),
// trigger volume (byte 16). Every frame of it draws from the shared noise.
void noise_hit(ModuleChannel& drum, int row, uint8_t decay, uint8_t volume) {
    // A row of the drum channel takes 17 bytes, so `row` 4 starts at byte 68. The row must exist
    // in the channel, because nothing here checks the index. The other bytes of the row stay as
    // pattern_channel left them.
    uint8_t* r = &drum.rows[static_cast<size_t>(row) * 17];
    r[12] = decay;
    r[13] = 0;
    r[16] = volume;
}

// Rows 0-2 at 125 x 4 (5292 frames), master row 3 sets 60 x 2 (22050),
// master row 6 sets 254 x 254 (41): 3 x 5292 + 3 x 22050 + 4 x 41 = 82190.
const int ROW_FRAMES[10] = {5292, 5292, 5292, 22050, 22050, 22050, 41, 41, 41, 41};

// The range is half-open, like --rows A:B: `first` counts and `end` does not, so equal bounds give
// 0. For 3 to 7 the sum is 3 x 22050 + 41 = 66191. `end` may be at most 10, the size of the table.
int frames_of_rows(int first, int end) { return std::accumulate(ROW_FRAMES + first, ROW_FRAMES + end, 0); }

// Two noise drums into a reverb and straight into the master, with a
// stereo delay that renders every row.
ModuleDescription drums_module(uint8_t volume = 120) {
    // The drums differ in rows and decay, so swapping or dropping one changes the mix. Both have a
    // noise row before row 3 and one after it, which puts hits on either side of the tempo change.
    ModuleChannel a = test::pattern_channel(CHANNEL_DRUM_SYNTH, 10);
    noise_hit(a, 0, 60, volume);
    noise_hit(a, 4, 200, volume);
    ModuleChannel b = test::pattern_channel(CHANNEL_DRUM_SYNTH, 10);
    noise_hit(b, 1, 120, volume);
    noise_hit(b, 6, 40, volume);
    ModuleChannel reverb = test::pattern_channel(CHANNEL_REVERB, 1);
    const uint8_t room[] = {110, 60, 150, 120, 0};
    std::memcpy(reverb.rows.data(), room, sizeof room);
    ModuleChannel delay = test::pattern_channel(CHANNEL_STEREO_DELAY, 1);
    // The four channels become 1 to 4 in list order, because channel 0 is the master. Options such
    // as --mute 1,3 and the stem file names in the tests depend on this order.
    ModuleDescription m = test::simple_module({a, b, reverb, delay}, 10);
    // A 255 leaves the tempo as it was: rows 4 and 5 keep the 22050 frames set at row 3. The
    // values 2 with 60, and 254 with 254, are what ROW_FRAMES is worked out from, so the two must
    // change together.
    m.channels[0] = test::master_track({255, 255, 255, 255, 255, 255, 255}, {255, 255, 255, 2, 255, 255, 254},
                                       {255, 255, 255, 60, 255, 255, 254});
    // Each route is source, destination and gain, with 255 as gain 1. The order matters: the
    // master adds its inputs in this order, and the muting test repeats that sum bit for bit. Drum
    // B's send to the master must therefore stay ahead of the delay's.
    m.routes = {{1, 3, 255}, {2, 3, 200}, {1, 0, 255}, {2, 0, 255}, {3, 0, 90}, {4, 0, 255}};
    return m;
}

// Holds the outcome of one run and the bytes of its output file, read at once so that a later run
// may reuse the same file name.
struct Rendered {
    test::ToolResult result;
    std::vector<uint8_t> wav;
};

// Runs the tool with the output path first and the caller's options after it. The file read back
// is the one called `name`, so an -o among `options` would not change what is read. Check
// `result.status` before relying on `wav`.
Rendered render(const TempDir& dir, const std::string& module, std::vector<std::string> options,
                const std::string& name = "out.wav") {
    std::vector<std::string> args = {"render", module, "-o", dir.file(name), "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    Rendered r;
    r.result = test::run_zef(dir, args);
    r.wav = test::read_bytes(dir.file(name));
    return r;
}

// The name song.zef is fixed, and the option error test relies on it twice: to name the module as
// its own output, and to check that nothing else is left in the directory.
std::string write_module_file(const TempDir& dir, const ModuleDescription& m) {
    const std::string path = dir.file("song.zef");
    test::write_bytes(path, write_module(m));
    return path;
}

// Looks at the bytes after the first `header` ones, which must not exceed the file's size. A file
// without samples counts as silent. A float -0.0 does not, since its sign bit makes a byte
// nonzero.
bool silent(const std::vector<uint8_t>& wav, size_t header) {
    return std::all_of(wav.begin() + static_cast<long>(header), wav.end(), [](uint8_t b) { return b == 0; });
}

// Rendering a range must give the samples the full render has there, so noise, reverb and delay
// have to carry the state they would have reached by playing the earlier rows.
TEST(ToolRender, RowsWriteTheMatchingSliceOfTheFullRender) {
    TempDir dir;
    const std::string module = write_module_file(dir, drums_module());
    const Rendered full = render(dir, module, {}, "full.wav");
    ASSERT_EQ(full.result.status, 0) << full.result.err;
    // A 16-bit stereo frame takes 4 bytes, so the file holds 44 + 328760 bytes. A float frame
    // takes 8, after a header of 58.
    ASSERT_EQ(full.wav.size(), 44u + 4 * 82190);
    ASSERT_FALSE(silent(full.wav, 44));
    const Rendered full_f32 = render(dir, module, {"--format", "f32"}, "full-f32.wav");
    ASSERT_EQ(full_f32.wav.size(), 58u + 8 * 82190);

    struct Case {
        const char* rows;
        int first, end;
    };
    // A missing A means 0 and a missing B means the song's 10 rows. The range 4:4 is valid and
    // gives a file with a header and no samples.
    const Case cases[] = {{"3:7", 3, 7}, {":3", 0, 3}, {"5:", 5, 10}, {"0:10", 0, 10}, {"6:10", 6, 10},
                          {"4:4", 4, 4}, {"9:10", 9, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // `skip` is where the part begins in the full render. For 3:7 it is 3 x 5292 = 15876
        // frames, and the part is 66191 frames long.
        const size_t skip = static_cast<size_t>(frames_of_rows(0, c.first));
        const uint32_t frames = static_cast<uint32_t>(frames_of_rows(c.first, c.end));

        const Rendered part = render(dir, module, {"--rows", c.rows});
        ASSERT_EQ(part.result.status, 0) << part.result.err;
        ASSERT_EQ(part.wav.size(), 44u + 4 * frames);
        // The size at byte 4 leaves out the 8 bytes up to its own end, hence 44 - 8 = 36 plus the
        // samples. The float header gives 58 - 8 = 50 in the same way.
        EXPECT_EQ(u32_at(part.wav, 4), 36 + 4 * frames);
        EXPECT_EQ(u32_at(part.wav, 40), 4 * frames);
        // Bytes 8 to 39 describe the format and do not depend on the length. The two size fields
        // on either side are left out because they differ from the full file's.
        EXPECT_TRUE(std::equal(part.wav.begin() + 8, part.wav.begin() + 40, full.wav.begin() + 8));
        EXPECT_TRUE(std::equal(part.wav.begin() + 44, part.wav.end(), full.wav.begin() + 44 + 4 * skip));

        const Rendered f32 = render(dir, module, {"--rows", c.rows, "--format", "f32"});
        ASSERT_EQ(f32.wav.size(), 58u + 8 * frames);
        EXPECT_EQ(u32_at(f32.wav, 4), 50 + 8 * frames);
        EXPECT_EQ(u32_at(f32.wav, 46), frames);  // fact chunk: frames
        EXPECT_EQ(u32_at(f32.wav, 54), 8 * frames);
        // Comparing floats as bytes also catches differences too small to survive the rounding to
        // 16 bits.
        EXPECT_TRUE(std::equal(f32.wav.begin() + 58, f32.wav.end(), full_f32.wav.begin() + 58 + 8 * skip));
    }
}

// A pipe cannot be rewound to fill in sizes afterwards, so equal bytes also show that the header
// has the right lengths when it is first sent, for a row range as well.
TEST(ToolRender, StandardOutputOnAPipeCarriesTheFileBytes) {
    TempDir dir;
    const std::string module = write_module_file(dir, drums_module());
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--format", "f32"}, {"--rows", "2:8", "--mute", "2"}}) {
        const Rendered file = render(dir, module, options);
        ASSERT_EQ(file.result.status, 0) << file.result.err;
        // Unlike render(), this leaves out --quiet, since otherwise the empty standard error below
        // would prove nothing about the progress bar.
        std::vector<std::string> args = {"render", module, "-o", "-"};
        args.insert(args.end(), options.begin(), options.end());
        const test::ToolResult piped = test::run_zef(dir, args);
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");  // no progress bar: standard error is not a terminal
        EXPECT_EQ(test::bytes_of(piped.out), file.wav);
    }
}

// Stem files are named by two-digit channel number and type, so the names used here follow the
// channel order of drums_module().
std::vector<uint8_t> stem(const TempDir& dir, const std::string& stems, const char* name) {
    return test::read_bytes(dir.file(stems + "/" + name));
}

// A muted drum still renders, so the other drum's noise draws are the same
// samples as in the full mix; only the muted drum's sends are gone.
TEST(ToolRender, AMutedDrumRendersButSendsNothing) {
    TempDir dir;
    const std::string module = write_module_file(dir, drums_module());
    ASSERT_EQ(render(dir, module, {"--stems", dir.file("full")}).result.status, 0);
    const Rendered muted = render(dir, module, {"--mute", "1", "--stems", dir.file("muted")});
    ASSERT_EQ(muted.result.status, 0) << muted.result.err;

    const auto drum_a = stem(dir, "full", "01-drum-synth.wav");
    const auto drum_b = stem(dir, "full", "02-drum-synth.wav");
    // Without these two checks the comparisons below could pass on silent stems.
    ASSERT_FALSE(silent(drum_a, FLOAT_HEADER_SIZE));
    ASSERT_FALSE(silent(drum_b, FLOAT_HEADER_SIZE));
    EXPECT_EQ(stem(dir, "muted", "01-drum-synth.wav"), drum_a);
    EXPECT_EQ(stem(dir, "muted", "02-drum-synth.wav"), drum_b);
    EXPECT_TRUE(stem(dir, "muted", "00-master.wav") != stem(dir, "full", "00-master.wav"));
    // The reverb now hears drum B alone.
    EXPECT_TRUE(stem(dir, "muted", "03-reverb.wav") != stem(dir, "full", "03-reverb.wav"));

    // Muting the drum whose sends feed nothing else but the master and the
    // reverb, and muting the reverb too, leaves exactly drum B plus the delay.
    const Rendered only_b = render(dir, module, {"--mute", "1,3", "--stems", dir.file("only-b"), "--format", "f32"});
    // With 1 and 3 muted, the routes still heard by the master are 2 to 0 and 4 to 0. Drum B still
    // feeds the reverb, but the reverb's own send is gone.
    ASSERT_EQ(only_b.result.status, 0) << only_b.result.err;
    EXPECT_EQ(stem(dir, "only-b", "00-master.wav").size(), drum_b.size());
    const auto master = stem(dir, "only-b", "00-master.wav");
    const auto delay = stem(dir, "only-b", "04-stereo-delay.wav");
    // Steps through single samples, not frames: left and right are checked alike. The stems share
    // one header size, so the same offset is the same sample in all three.
    for (size_t at = FLOAT_HEADER_SIZE; at + 4 <= master.size(); at += 4) {
        float m, b, d;
        std::memcpy(&m, &master[at], 4);
        std::memcpy(&b, &drum_b[at], 4);
        std::memcpy(&d, &delay[at], 4);
        // Sends in route order: drum B (gain 1), then the delay (gain 1).
        ASSERT_EQ(m, static_cast<float>(static_cast<double>(d) + static_cast<double>(static_cast<float>(0.0 + b))))
            << at;
    }
}

// Channels 3 and 4 are effects, so drum A is the only other generator and --solo 2 must equal
// --mute 1. Soloing both drums mutes nothing and must give the full mix.
TEST(ToolRender, SoloMutesEveryOtherGenerator) {
    TempDir dir;
    const std::string module = write_module_file(dir, drums_module());
    const Rendered full = render(dir, module, {}, "full.wav");
    const Rendered solo = render(dir, module, {"--solo", "2"}, "solo.wav");
    const Rendered muted = render(dir, module, {"--mute", "1"}, "muted.wav");
    ASSERT_EQ(solo.result.status, 0) << solo.result.err;
    EXPECT_EQ(solo.wav, muted.wav);
    EXPECT_TRUE(solo.wav != full.wav);
    EXPECT_FALSE(silent(solo.wav, 44));
    EXPECT_EQ(render(dir, module, {"--solo", "1,2"}, "both.wav").wav, full.wav);
    // Solo and mute together: the union is muted.
    const Rendered none = render(dir, module, {"--solo", "2", "--mute", "2"}, "none.wav");
    // Solo 2 mutes drum A and --mute 2 adds drum B, so the result is that of muting both.
    EXPECT_EQ(none.wav, render(dir, module, {"--mute", "1,2"}, "none2.wav").wav);
}

// A missing label gives NAN, which fails any EXPECT_NEAR, so a dropped line cannot pass as 0. atof
// skips the blanks after the label and stops at the first character that is not part of the
// number.
double stat_value(const std::string& err, const std::string& label) {
    const size_t at = err.find(label);
    return at == std::string::npos ? NAN : std::atof(err.c_str() + at + label.size());
}

TEST(ToolRender, StatsDescribeTheWrittenSamples) {
    TempDir dir;
    for (const uint8_t volume : {uint8_t{60}, uint8_t{254}}) {
        SCOPED_TRACE(volume);
        ModuleDescription m = drums_module(volume);
        m.routes.push_back({1, 0, 255});  // drum A twice: loud enough to clip at 254
        const std::string module = write_module_file(dir, m);
        const std::string stems = "stems-" + std::to_string(volume);
        // The range 1:9 has 2 x 5292 + 3 x 22050 + 3 x 41 = 76857 frames, so the figures must
        // cover the written part, not the song. The stems cover the same rows, which lets the
        // master stem be matched sample by sample.
        const Rendered r = render(dir, module, {"--stats", "--rows", "1:9", "--stems", dir.file(stems)});
        ASSERT_EQ(r.result.status, 0) << r.result.err;
        const size_t samples = (r.wav.size() - 44) / 2;
        ASSERT_EQ(samples, 2u * static_cast<size_t>(frames_of_rows(1, 9)));
        double peak = 0.0, squares = 0.0;
        for (size_t i = 0; i < samples; ++i) {
            // The low byte comes first. The cast turns values from 32768 up into negative ones:
            // bytes 00 80 give 32768, which becomes -32768 and counts as a peak of 1.0.
            const int16_t s = static_cast<int16_t>(r.wav[44 + 2 * i] | (r.wav[45 + 2 * i] << 8));
            peak = std::max(peak, std::fabs(s / 32768.0));
            squares += (s / 32768.0) * (s / 32768.0);
        }
        // Clipping from the mix itself (the master stem, before volume): the
        // product at master volume 254, truncated, outside 16 bits.
        const std::vector<uint8_t> master = stem(dir, stems, "00-master.wav");
        ASSERT_EQ(master.size(), FLOAT_HEADER_SIZE + 4 * samples);
        size_t clipped = 0;
        for (size_t i = 0; i < samples; ++i) {
            float x;
            std::memcpy(&x, &master[FLOAT_HEADER_SIZE + 4 * i], 4);
            // 254 x 127 is 32258, so a mix sample of 1.0 still fits, while 1.02 gives 32903 and
            // clips. Truncating first matters at the edge: 32767.9 becomes 32767 and does not
            // count.
            const double t = std::trunc(254.0 * static_cast<double>(x) * 127.0);
            clipped += t > 32767.0 || t < -32768.0;
        }
        const std::string& err = r.result.err;
        // The tolerance is well below one 16-bit step, about 3.1e-5, so a peak that is off by one
        // step fails.
        EXPECT_NEAR(stat_value(err, "peak:"), peak, 1e-6) << err;
        EXPECT_NEAR(stat_value(err, "rms:"), std::sqrt(squares / samples), 1e-6) << err;
        EXPECT_TRUE(test::contains(err, "clipped:        " + std::to_string(clipped) + " of " +
                                            std::to_string(samples) + " samples\n"))
            << "clipped " << clipped << "\n" << err;
        // Makes sure that the two volumes test both cases: no clipping at 60, some at 254.
        EXPECT_EQ(clipped > 0, volume == 254);
        EXPECT_TRUE(test::contains(err, "render time:")) << err;
        EXPECT_TRUE(test::contains(err, "realtime:")) << err;
    }
}

TEST(ToolRender, OptionErrorsWriteNothing) {
    TempDir dir;
    const std::string module = write_module_file(dir, drums_module());
    // `message` is a part of the expected error text, not the whole of it. `status` is 2 for
    // options that are refused and 1 for files or directories that cannot be created.
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* message;
    };
    // An open end is filled in before the check, which is why 11: is reported as 11:10. The master
    // counts as a channel, so four channels in drums_module() make five, and 5 is the first number
    // that does not exist.
    const Case cases[] = {
        {{"--rows", "5:3"}, 2, "'--rows' takes A:B with 0 <= A <= B"},
        {{"--rows", "3"}, 2, "'--rows' takes A:B"},
        {{"--rows", "0:11"}, 2, "'--rows 0:11' is outside the song, which has 10 rows (0 to 9)"},
        {{"--rows", "11:"}, 2, "'--rows 11:10' is outside the song"},
        {{"--mute", "5"}, 2, "channel 5 does not exist: the module has 5 channels (0 to 4)"},
        {{"--mute", "1,,2"}, 2, "'--mute' takes channel numbers separated by commas"},
        {{"--solo", "x"}, 2, "'--solo' takes channel numbers"},
        {{"--solo", "3"}, 2, "channel 3 is a reverb: '--solo' takes generator channels"},
        {{"--format", "wav"}, 2, "unknown format 'wav' (s16, s24 or f32)"},
        {{"-o", dir.file("out.wma")}, 2, "unknown output extension '.wma'"},
        {{"--container", "aiff"}, 2, "unknown container 'aiff'"},
        {{"-o", dir.file("out.flac"), "--format", "f32"}, 2, "FLAC holds no f32 samples"},
        {{"-o", dir.file("out.mp3"), "--format", "f32"}, 2, "MP3 is lossy and stores no sample format"},
        {{"-o", dir.file("out.mp3"), "--rate", "96000"}, 2, "MP3 takes the sample rates 8000, 11025"},
        {{"-o", dir.file("out.opus"), "--rate", "44100"}, 2, "Opus takes the sample rates"},
        {{"--rate", "4000"}, 2, "'--rate' takes a sample rate from 8000 to 384000 Hz"},
        {{"--quality", "5"}, 2, "'--quality' is for the lossy containers"},
        {{"-o", dir.file("out.ogg"), "--quality", "11"}, 2, "'--quality' takes a number from 0"},
        {{"--normalize", "loud"}, 2, "'--normalize' takes a loudness in LUFS"},
        {{"--peak", "3"}, 2, "'--peak' takes a true peak in dBTP from -60 to 0"},
        {{"--stems-channels", "1"}, 2, "give '--stems DIR' too"},
        {{"--skip-silent"}, 2, "give '--stems DIR' too"},
        {{"--stems", dir.file("stems"), "--stems-channels", "7"}, 2, "channel 7 does not exist"},
        {{"--stems", dir.file("stems"), "--stems-channels", "kick"}, 2, "channels have names only when MODULE is a song source"},
        {{"--loud"}, 2, "unknown option '--loud'"},
        {{"--rows"}, 2, "option '--rows' needs a value"},
        {{"-o", dir.file("song.zef")}, 2, "is the module itself"},
        {{"-o", dir.file("no/such/dir/out.wav")}, 1, "cannot create"},
        {{"--stems", dir.file("no/such/dir")}, 1, "cannot create directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options.back());
        // The case's options come last for two reasons: an -o among them replaces the default
        // output, and a lone --rows ends the command line and so has no value.
        std::vector<std::string> args = {"render", module, "-o", dir.file("out.wav")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test::ToolResult r = test::run_zef(dir, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(test::contains(r.err, c.message)) << r.err;
        // One error line, and for a usage error the usage line after it.
        const size_t first_end = r.err.find('\n');
        ASSERT_NE(first_end, std::string::npos) << r.err;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(r.err.rfind("zef: ", 0), 0u) << r.err;
        // What follows the first line must be empty or a single usage line: its first newline has
        // to be its last character.
        const std::string rest = r.err.substr(first_end + 1);
        EXPECT_TRUE(rest.empty() || (rest.rfind("usage: zef render", 0) == 0 && rest.find('\n') == rest.size() - 1))
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }
    // Only the module is left: no temporaries.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // This also catches outputs under other names, such as out.flac or the stems directory,
        // which the check for out.wav in the loop would miss.
        EXPECT_EQ(entry.path().filename(), "song.zef");
    }
}

}  // namespace
}  // namespace zef
