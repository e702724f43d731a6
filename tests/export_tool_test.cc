// zef render's export as a user meets it: every container written, read
// back by sox, ffmpeg and libsndfile's own programs, lossless ones bit for
// bit; rate conversion against sox's; loudness against ffmpeg's; stems.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "format/module_format.h"
#include "format/module_writer.h"
#include "tests/module_fixture.h"
#include "tests/tool_fixture.h"

namespace zef {
namespace {

using test::TempDir;

#if ZEF_HAVE_SNDFILE
// Each constant is declared in both branches, so the tests can use a plain `if` or GTEST_SKIP at
// run time and both paths are compiled in every build. An undefined macro counts as 0 in `#if` and
// gives false.
constexpr bool HAVE_SNDFILE = true;
#else
constexpr bool HAVE_SNDFILE = false;
#endif
#if ZEF_HAVE_SOXR
constexpr bool HAVE_SOXR = true;
#else
constexpr bool HAVE_SOXR = false;
#endif
#if ZEF_HAVE_SWRESAMPLE
constexpr bool HAVE_SWRESAMPLE = true;
#else
constexpr bool HAVE_SWRESAMPLE = false;
#endif
#if ZEF_HAVE_EBUR128
constexpr bool HAVE_EBUR128 = true;
#else
constexpr bool HAVE_EBUR128 = false;
#endif

// `command -v` is a shell lookup that exits with 0 when the name resolves, so the program itself
// is not started. Only standard output is discarded.
bool have_program(const char* name) { return test::run(std::string("command -v ") + name + " >/dev/null").status == 0; }
// The three programs are required together: a test that needs just ffmpeg is skipped as well when
// sox is missing.
bool have_readers() { return have_program("ffmpeg") && have_program("sox") && have_program("sndfile-convert"); }

// Eight seconds of the embedded song's first main section (rows 256 to
// 319): every instrument but the lead, bright hats for the true peak.
const char* const EXCERPT = "256:320";
// The module is read from the build directory, so it has to have been built before these tests
// run.
std::string song_module() { return std::string(ZEF_BINARY_DIR) + "/song.zef"; }

test::ToolResult zef(const TempDir& dir, std::vector<std::string> args) { return test::run_zef(dir, args); }

// The extra options go after the fixed ones. `out` may be a path, or "-" to have the file arrive
// on standard output, in the result's `out`.
test::ToolResult render_excerpt(const TempDir& dir, const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> args = {"render", song_module(), "--rows", EXCERPT, "--quiet", "-o", out};
    args.insert(args.end(), options.begin(), options.end());
    return zef(dir, args);
}

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one. After a failed command the caller goes on with whatever was printed, and its own
// comparison then fails too.
std::vector<uint8_t> output_of(const std::string& command) {
    const test::RunResult r = test::run(command);
    EXPECT_EQ(r.status, 0) << command;
    return test::bytes_of(r.out);
}

// The plain renders every check compares with: the 16-bit and float WAV
// data, without headers.
struct Reference {
    // Interleaved stereo, little-endian: 4 bytes a frame here and 8 in `f32`, so eight seconds at
    // 44100 Hz are about 1.4 million bytes here.
    std::vector<uint8_t> s16;
    std::vector<uint8_t> f32;
    // The same render with its header, for programs that have to open a file.
    std::string s16_path;
};

// Renders once per process and hands the same data to each caller. The directory is static too, so
// `s16_path` stays valid for as long as the reference does. A render that fails is reported in
// whichever test calls first; later calls return what is stored without checking again.
const Reference& reference() {
    static TempDir dir;
    static std::optional<Reference> ref;
    if (ref) return *ref;
    ref.emplace();
    ref->s16_path = dir.file("ref16.wav");
    EXPECT_EQ(render_excerpt(dir, ref->s16_path, {}).status, 0);
    EXPECT_EQ(render_excerpt(dir, dir.file("ref32.wav"), {"--format", "f32"}).status, 0);
    const auto s16 = test::read_bytes(ref->s16_path);
    const auto f32 = test::read_bytes(dir.file("ref32.wav"));
    // The headers are skipped by fixed length, 44 bytes for 16-bit and 58 for float, and not by
    // walking the chunks. If the writer puts anything more before the samples, these offsets and
    // the `header` figures in the stats test have to change with it.
    ref->s16.assign(s16.begin() + 44, s16.end());
    ref->f32.assign(f32.begin() + 58, f32.end());
    return *ref;
}

// The float samples x 2^23, rounded to nearest, saturated: what s24 holds.
std::vector<uint8_t> s24_of(const std::vector<uint8_t>& f32) {
    std::vector<uint8_t> out;
    // Writing the bound as `i + 4 <= size` keeps it right for an empty vector, where `size - 4`
    // would wrap round, and leaves out an incomplete last sample.
    for (size_t i = 0; i + 4 <= f32.size(); i += 4) {
        float v;
        std::memcpy(&v, &f32[i], 4);
        // A float times 2^23 is exact in double, so this is the one rounding step. In the default
        // mode ties go to the even number: 2.5 becomes 2 and 3.5 becomes 4.
        const double scaled = std::nearbyint(static_cast<double>(v) * 8388608.0);
        // The clamp must come before the cast, since converting an out-of-range double to an
        // integer is undefined. 1.0 scales to 8388608 and is held at 8388607, while -1.0 gives
        // -8388608 and fits.
        const int32_t s = static_cast<int32_t>(std::clamp(scaled, -8388608.0, 8388607.0));
        // Lowest byte first, the top byte of the 32-bit value dropped: 0.5 is 4194304, or
        // 0x400000, and becomes 00 00 40.
        out.insert(out.end(), {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s >> 16)});
    }
    return out;
}

// Integrated loudness, loudness range and true peak (dB) by ffmpeg's
// ebur128 filter, its last frame's figures at three decimals.
struct FfmpegLoudness {
    // NAN marks a figure that was not found. EXPECT_NEAR fails on NAN, so a missing measurement
    // cannot pass for a matching one.
    double integrated = NAN, range = NAN, true_peak_db = NAN;
};
// The filter attaches its figures to the frames as metadata, ametadata prints them to a log, and
// the log is searched as text. The status of ffmpeg is not checked here; a key that is absent from
// the log shows up as NAN.
FfmpegLoudness ffmpeg_loudness(const TempDir& dir, const std::string& file) {
    const std::string log = dir.file("ebur128.txt");
    test::run("ffmpeg -nostats -v error -i '" + file +
              "' -af ebur128=peak=true:metadata=1,ametadata=mode=print:file='" + log + "' -f null -");
    FfmpegLoudness f;
    const std::vector<uint8_t> bytes = test::read_bytes(log);
    const std::string text(bytes.begin(), bytes.end());
    // The log repeats the keys as the measurement goes on, so the search runs from the end to get
    // the figure for the whole file. The "=" is part of the search so that a longer key with the
    // same beginning does not match.
    auto last = [&](const std::string& key) {
        const size_t at = text.rfind(key + "=");
        return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + key.size() + 1, nullptr);
    };
    f.integrated = last("lavfi.r128.I");
    f.range = last("lavfi.r128.LRA");
    // The metadata gives the true peak as a linear amplitude, hence the conversion: 0.5 becomes
    // about -6.02 dB.
    f.true_peak_db = 20.0 * std::log10(last("lavfi.r128.true_peak"));
    return f;
}

// A figure of `zef render --stats`: "true peak:      -2.46 dBTP".
double stat(const std::string& err, const std::string& name) {
    const size_t at = err.find(name + ":");
    if (at == std::string::npos) return NAN;
    return std::strtod(err.c_str() + err.find_first_not_of(' ', at + name.size() + 1), nullptr);
}

// Selects the expected bytes and, for each reading program, its own name for the same sample
// format.
enum class Samples { S16, S24, F32 };

TEST(ExportFormats, LosslessOutputsReadBackBitForBit) {
    if (!have_readers()) GTEST_SKIP() << "needs ffmpeg, sox and sndfile-convert (.ci/run installs them)";
    TempDir dir;
    const Reference& ref = reference();
    const std::vector<uint8_t> s24 = s24_of(ref.f32);
    struct Case {
        const char* file;
        std::vector<std::string> options;
        Samples samples;
        // Without libsndfile such a case is still run, to check that the tool refuses it properly.
        bool needs_sndfile;
    };
    const Case cases[] = {
        {"a.flac", {}, Samples::S16, true},
        {"b.flac", {"--format", "s24"}, Samples::S24, true},
        {"c.wav", {"--format", "s24"}, Samples::S24, false},
        {"d.raw", {}, Samples::S16, false},
        {"e.raw", {"--format", "s24"}, Samples::S24, false},
        {"f.raw", {"--format", "f32"}, Samples::F32, false},
        {"g.wav", {"--format", "f32", "--stems", "stems"}, Samples::F32, false},  // the export path's float WAV
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> options = c.options;
        // The bare word "stems" in the table stands for a directory inside this test's temporary
        // one. The whole string is compared, so the option "--stems" is left as it is.
        for (std::string& o : options) o = o == "stems" ? dir.file("stems") : o;
        const std::string file = dir.file(c.file);
        const test::ToolResult r = render_excerpt(dir, file, options);
        if (c.needs_sndfile && !HAVE_SNDFILE) {
            // One line naming the library, exit status 2.
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(test::contains(r.err, "not in this build (libsndfile was not found")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // The 16-bit and float data are compared with plain renders, the 24-bit data with bytes
        // computed here from the float render. An error in the tool's own 24-bit rounding
        // therefore shows up and is not compared with itself.
        const std::vector<uint8_t>& expected = c.samples == Samples::S16   ? ref.s16
                                               : c.samples == Samples::S24 ? s24
                                                                           : ref.f32;
        const char* ff = c.samples == Samples::S16 ? "s16le" : c.samples == Samples::S24 ? "s24le" : "f32le";
        const bool raw = std::string(c.file).ends_with(".raw");
        // A raw file carries no description, so the reader is told format, rate and channels. For
        // the other files nothing is passed, which makes the reader rely on the header and so
        // tests that as well.
        const std::string ff_in = raw ? std::string("-f ") + ff + " -ar 44100 -ac 2 " : "";
        EXPECT_EQ(output_of("ffmpeg -v error " + ff_in + "-i '" + file + "' -f " + ff + " -"), expected) << "ffmpeg";
        if (c.samples != Samples::F32) {  // sox holds samples as 32-bit integers: float is not exact there
            const char* type = c.samples == Samples::S16 ? "s16" : "s24";
            const std::string sox_in = raw ? std::string("-t ") + type + " -r 44100 -c 2 " : "";
            EXPECT_EQ(output_of("sox " + sox_in + "'" + file + "' -t " + type + " -"), expected) << "sox";
        }
        // Raw files are left out because sndfile-convert is given no layout here and has to find
        // it in the file's header.
        if (!raw) {
            const char* encoding = c.samples == Samples::S16   ? "-pcm16"
                                   : c.samples == Samples::S24 ? "-pcm24"
                                                               : "-float32";
            const std::string out = dir.file("sndfile.raw");
            const std::string convert = std::string("sndfile-convert ") + encoding + " '" + file + "' '" + out + "'";
            // The output name is the same for each case. Stopping on failure keeps an earlier
            // case's samples from being compared with this one's.
            ASSERT_EQ(test::run(convert).status, 0);
            EXPECT_EQ(test::read_bytes(out), expected) << "sndfile-convert";
        }
    }
}

TEST(ExportFormats, LossyOutputsAndStreamsDecodeEverywhere) {
    if (!have_readers()) GTEST_SKIP() << "needs ffmpeg, sox and sndfile-info (.ci/run installs them)";
    TempDir dir;
    const Reference& ref = reference();
    // Four bytes are one 16-bit stereo frame, so 1411200 bytes would be 352800 frames or 8
    // seconds.
    const double seconds = static_cast<double>(ref.s16.size()) / 4.0 / 44100.0;
    const FfmpegLoudness plain = ffmpeg_loudness(dir, ref.s16_path);
    struct Case {
        const char* file;
        std::vector<std::string> options;
        // The rate the file must declare. Opus is 48000 even where no `--rate` is given.
        int rate;
        bool sox_reads;  // this sox has no Opus reader
        bool needs_sndfile;
    };
    // Files get their container from the extension. A stream has none, so it is named by
    // `--container`, which must come first in the options: `options[1]` is used below as the
    // extension of the captured file.
    const Case cases[] = {
        {"a.ogg", {}, 44100, true, true},
        {"b.opus", {}, 48000, false, true},
        {"c.mp3", {"--quality", "3"}, 44100, true, true},
        {"d.ogg", {"--rate", "48000", "--quality", "10"}, 48000, true, true},
        {"-", {"--container", "ogg"}, 44100, true, true},
        {"-", {"--container", "mp3"}, 44100, true, true},
        {"-", {"--container", "opus"}, 48000, false, true},
        {"-", {"--container", "flac", "--format", "s24"}, 44100, true, true},
        {"-", {"--container", "wav", "--rate", "96000"}, 96000, true, false},
    };
    // Numbers the captured streams so that their files do not overwrite one another: stream0.ogg,
    // stream1.mp3 and so on.
    int stream = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.options.empty() ? "" : c.options[1]));
        std::string file = dir.file(c.file);
        test::ToolResult r;
        if (std::string(c.file) == "-") {
            // The stream, captured from the pipe as another program would read it.
            r = render_excerpt(dir, "-", c.options);
            file = dir.file("stream" + std::to_string(stream++) + "." + c.options[1]);
            test::write_bytes(file, test::bytes_of(r.out));
        } else {
            r = render_excerpt(dir, file, c.options);
        }
        if (c.needs_sndfile && !HAVE_SNDFILE) {
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(test::contains(r.err, "not in this build")) << r.err;
            continue;
        }
        // The excerpt is rendered at 44100 Hz, so any other rate needs the resampler, and that
        // includes Opus without a `--rate`. This check follows the libsndfile one because a case
        // may need both libraries.
        if (c.rate != 44100 && !HAVE_SOXR) {
            EXPECT_EQ(r.status, 2);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // ffmpeg: the length (encoders pad a little) and the loudness.
        const std::vector<uint8_t> pcm = output_of("ffmpeg -v error -i '" + file + "' -f s16le -ar " +
                                                   std::to_string(c.rate) + " -");
        // 0.08 seconds is 3528 frames at 44100 Hz, which leaves room for encoder padding but not
        // for a wrong rate: 48000 Hz data taken as 44100 Hz would be about 0.7 seconds too long.
        EXPECT_NEAR(static_cast<double>(pcm.size()) / 4.0 / c.rate, seconds, 0.08);
        EXPECT_NEAR(ffmpeg_loudness(dir, file).integrated, plain.integrated, 0.3);
        // libsndfile's own reader: the rate and the frames.
        const std::string info = test::run("sndfile-info '" + file + "'").out;
        EXPECT_TRUE(test::contains(info, "Sample Rate : " + std::to_string(c.rate))) << info;
        if (c.sox_reads) {
            // sox's `stat` writes its report to standard error, hence the redirection. The 17 used
            // below is the length of "Length (seconds):".
            const test::RunResult sox = test::run("sox '" + file + "' -n stat 2>&1");
            EXPECT_EQ(sox.status, 0) << sox.out;
            EXPECT_NEAR(std::strtod(sox.out.c_str() + sox.out.find("Length (seconds):") + 17, nullptr), seconds, 0.08);
        }
    }
}

TEST(ExportFormats, QualityTradesSizeInEveryLossyContainer) {
    if (!HAVE_SNDFILE) GTEST_SKIP() << "built without libsndfile";
    TempDir dir;
    for (const char* extension : {".ogg", ".opus", ".mp3"}) {
        SCOPED_TRACE(extension);
        // Starting from 0, the first quality merely has to give a file that is not empty.
        size_t previous = 0;
        for (const char* quality : {"0", "5", "10"}) {
            const std::string file = dir.file(std::string("q") + quality + extension);
            const test::ToolResult r = render_excerpt(dir, file, {"--quality", quality});
            if (std::string(extension) == ".opus" && !HAVE_SOXR) {
                EXPECT_EQ(r.status, 2);  // Opus is written at 48 kHz
                // The other qualities would be refused in the same way. This leaves the inner loop
                // alone, so MP3 is still tested.
                break;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            const size_t size = test::read_bytes(file).size();
            // Each step must grow the file by more than half: after 100000 bytes the next has to
            // exceed 150000. A quality setting that was ignored would give equal sizes and fail.
            EXPECT_GT(size, previous * 3 / 2) << "quality " << quality;
            previous = size;
        }
    }
}

TEST(ExportFormats, RateConversionIsCloseToSoxs) {
    if (!have_readers()) GTEST_SKIP() << "needs ffmpeg and sox (.ci/run installs them)";
    if (!HAVE_SOXR) GTEST_SKIP() << "built without libsoxr";
    TempDir dir;
    const Reference& ref = reference();
    struct Case {
        int rate;
        std::vector<std::string> options;
    };
    // One case turns dither off, so the comparison covers both ways of getting down to 16 bits.
    for (const Case& c : {Case{48000, {}}, Case{96000, {"--no-dither"}}, Case{32000, {}}}) {
        SCOPED_TRACE(c.rate);
        std::vector<std::string> options = {"--rate", std::to_string(c.rate)};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::string ours = dir.file("ours.wav");
        ASSERT_EQ(render_excerpt(dir, ours, options).status, 0);
        const std::vector<uint8_t> mine = output_of("sox '" + ours + "' -t f32 -");
        // sox converts the 16-bit reference file, while the tool converts its own render before
        // writing 16 bits. The two therefore differ by rounding even if the filters agree.
        const std::vector<uint8_t> sox =
            output_of("sox '" + ref.s16_path + "' -t f32 - rate -v " + std::to_string(c.rate));
        // The loop below indexes both buffers with one counter, so unequal lengths have to end the
        // test here.
        ASSERT_EQ(mine.size(), sox.size());
        // Identical data would make the error 0 and the ratio infinite, which would pass the check
        // below without measuring anything.
        ASSERT_NE(mine, sox);
        double signal = 0.0;
        double error = 0.0;
        for (size_t i = 0; i + 4 <= mine.size(); i += 4) {
            float a;
            float b;
            std::memcpy(&a, &mine[i], 4);
            std::memcpy(&b, &sox[i], 4);
            signal += static_cast<double>(b) * b;
            error += (static_cast<double>(a) - b) * (static_cast<double>(a) - b);
        }
        // Both are the same signal within the 16-bit rounding of either.
        EXPECT_GT(10.0 * std::log10(signal / error), 60.0);
    }
}

// --stats describes the samples in the file, after the gain of --normalize
// and --peak: the peak and RMS read back from it, 16-bit (within the
// dither's LSB) and float (exactly).
TEST(ExportLoudness, StatsAreOfTheSamplesWrittenAfterTheGain) {
    if (!HAVE_EBUR128) GTEST_SKIP() << "built without libebur128";
    TempDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> options;
        // Also tells the sample type: 58 is taken as float, anything else as 16-bit. A new case
        // has to keep to that.
        size_t header;
        double tolerance;
    };
    const Case cases[] = {
        {"s16.wav", {"--normalize", "-30"}, 44, 2.0 / 32768.0},
        {"f32.wav", {"--normalize", "-30", "--format", "f32"}, 58, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> options = c.options;
        options.push_back("--stats");
        const test::ToolResult r = render_excerpt(dir, dir.file(c.file), options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> wav = test::read_bytes(dir.file(c.file));
        const bool f32 = c.header == 58;
        // Counts single samples, not stereo frames, as the "clipped" line checked below does.
        const size_t samples = (wav.size() - c.header) / (f32 ? 4 : 2);
        double peak = 0.0, squares = 0.0;
        for (size_t i = 0; i < samples; ++i) {
            double v;
            if (f32) {
                float x;
                std::memcpy(&x, &wav[c.header + 4 * i], 4);
                v = x;
            } else {
                // The low byte comes first and the cast restores the sign: bytes 00 80 make
                // 0x8000, which is -32768 and so -1.0.
                v = static_cast<int16_t>(wav[c.header + 2 * i] | (wav[c.header + 2 * i + 1] << 8)) / 32768.0;
            }
            peak = std::max(peak, std::fabs(v));
            squares += v * v;
        }
        // The gain lowers the excerpt by well over 10 dB: the figures before
        // it would be far off.
        EXPECT_LT(stat(r.err, "gain"), -10.0) << r.err;
        // The run of spaces is part of the search: "true peak:" has less padding and does not
        // match. The text is 16 characters long, so reading starts at the linear figure, on the
        // same scale as `peak`.
        EXPECT_NEAR(std::atof(r.err.c_str() + r.err.find("peak:           ") + 16), peak, c.tolerance) << r.err;
        EXPECT_NEAR(std::atof(r.err.c_str() + r.err.find("rms:            ") + 16), std::sqrt(squares / samples),
                    c.tolerance)
            << r.err;
        EXPECT_TRUE(test::contains(r.err, "clipped:        0 of " + std::to_string(samples) + " samples\n")) << r.err;
    }
}

TEST(ExportLoudness, StatsAndNormalisedFilesAgreeWithFfmpeg) {
    if (!have_readers()) GTEST_SKIP() << "needs ffmpeg (.ci/run installs it)";
    if (!HAVE_EBUR128) GTEST_SKIP() << "built without libebur128";
    TempDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> options;
        // An empty value means that figure is not held to a target; the agreement between the tool
        // and ffmpeg is checked regardless.
        std::optional<double> loudness, peak;  // what the file must measure
        bool note;
        bool whole_song = false;  // in place of the excerpt
    };
    // In the last case the two options conflict: -8 LUFS would push the true peak above -1, so the
    // peak limit wins, a note is expected and no loudness target is set.
    const Case cases[] = {
        {"song.wav", {}, {}, {}, false, true},
        {"plain.wav", {}, {}, {}, false},
        {"loud.flac", {"--normalize", "-11", "--format", "s24"}, -11.0, {}, false},
        {"quiet.wav", {"--normalize", "-23", "--rate", "48000"}, -23.0, {}, false},
        {"peak.wav", {"--peak", "-1", "--format", "f32"}, {}, -1.0, false},
        {"both.flac", {"--normalize", "-8", "--peak", "-1"}, {}, -1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> options = c.options;
        options.push_back("--stats");
        const std::string file = dir.file(c.file);
        // The whole-song case passes its own arguments and does not use `options`.
        const test::ToolResult r =
            c.whole_song ? zef(dir, {"render", song_module(), "--quiet", "--stats", "-o", file})
                         : render_excerpt(dir, file, options);
        // These cases are passed over without a check of the refusal, which the format tests make.
        if ((std::string(c.file).ends_with(".flac") && !HAVE_SNDFILE) ||
            (test::contains(c.file, "quiet") && !HAVE_SOXR)) {
            continue;
        }
        if (c.peak && !HAVE_SWRESAMPLE) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "zef: error: '--peak' needs the true peak, which is not in this build "
                             "(libswresample was not found when it was built)\n");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared with the flag, not just looked for, so a note in a case that should have none
        // fails too.
        EXPECT_EQ(test::contains(r.err, "zef: note: normalising to -8.0 LUFS would put the true peak at"), c.note)
            << r.err;
        const FfmpegLoudness theirs = ffmpeg_loudness(dir, file);
        EXPECT_NEAR(stat(r.err, "integrated"), theirs.integrated, 0.1) << r.err;
        EXPECT_NEAR(stat(r.err, "loudness range"), theirs.range, 0.1) << r.err;
        if (HAVE_SWRESAMPLE) {
            EXPECT_NEAR(stat(r.err, "true peak"), theirs.true_peak_db, 0.1) << r.err;
        } else {
            EXPECT_TRUE(test::contains(r.err, "true peak:      not in this build (libswresample")) << r.err;
        }
        if (c.loudness) {
            EXPECT_NEAR(theirs.integrated, *c.loudness, 0.1);
        }
        if (c.peak) {  // the peak asked for, as shown and as ffmpeg reads the file
            // The tool's own figure is held closer than ffmpeg's, because the second also carries
            // the difference between two true peak meters.
            EXPECT_NEAR(stat(r.err, "true peak"), *c.peak, 0.02);
            EXPECT_NEAR(theirs.true_peak_db, *c.peak, 0.1);
        }
        if (c.note) {
            // More than half a unit short of the -8 asked for shows that the gain really was held
            // back by the peak.
            EXPECT_LT(theirs.integrated, -8.5);
        }
    }
}

// Two drums into the master; the second is never triggered.
std::string drums_file(const TempDir& dir, bool silent) {
    ModuleChannel a = test::pattern_channel(CHANNEL_DRUM_SYNTH, 8);
    ModuleChannel b = test::pattern_channel(CHANNEL_DRUM_SYNTH, 8);
    if (!silent) {
        for (int row : {0, 3, 5}) {
            // A row takes 17 bytes in this channel, so row 3 starts at byte 51 and row 5 at byte
            // 85.
            uint8_t* r = &a.rows[static_cast<size_t>(row) * 17];
            r[12] = 90;   // noise decay
            r[13] = 0;
            r[16] = 200;  // trigger volume
        }
    }
    const std::string path = dir.file(silent ? "silent.zef" : "drums.zef");
    test::write_bytes(path, write_module(test::simple_module({a, b}, 8)));
    return path;
}

TEST(ExportStems, InTheMainFormatAndRateWithoutTheSilentOnes) {
    TempDir dir;
    const std::string module = drums_file(dir, false);
    // The float stems as they have always been: the reference.
    ASSERT_EQ(zef(dir, {"render", module, "-o", dir.file("f.wav"), "--format", "f32", "--stems", dir.file("f")}).status,
              0);
    const std::vector<uint8_t> master = test::read_bytes(dir.file("f/00-master.wav"));

    const std::string wav_stems = dir.file("s24");
    // `--skip-silent` has to drop the second drum, which leaves the master and channel 1 in the
    // directory.
    test::ToolResult r = zef(dir, {"render", module, "-o", dir.file("x.wav"), "--format", "s24", "--stems", wav_stems,
                                   "--skip-silent", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(wav_stems)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"00-master.wav", "01-drum-synth.wav"}));
    const std::vector<uint8_t> stem = test::read_bytes(wav_stems + "/00-master.wav");
    ASSERT_GT(stem.size(), 44u);
    // The 24-bit stem must be the float stem rounded once, byte for byte. The offsets differ
    // because the two WAV headers differ in length.
    EXPECT_EQ(std::vector<uint8_t>(stem.begin() + 44, stem.end()),
              s24_of(std::vector<uint8_t>(master.begin() + 58, master.end())));

    // Chosen channels, at the main output's rate and container.
    if (!HAVE_SNDFILE || !HAVE_SOXR || !have_readers()) return;
    const std::string flac_stems = dir.file("flac");
    // Channel 2 is the silent drum. Chosen by number and without `--skip-silent` it is still
    // written, and the master, not being in the list, is not.
    r = zef(dir, {"render", module, "-o", dir.file("x.flac"), "--rate", "48000", "--stems", flac_stems,
                  "--stems-channels", "2", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    names.clear();
    for (const auto& e : std::filesystem::directory_iterator(flac_stems)) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"02-drum-synth.flac"}));
    const std::string info = test::run("sndfile-info '" + flac_stems + "/02-drum-synth.flac'").out;
    EXPECT_TRUE(test::contains(info, "Sample Rate : 48000")) << info;
}

TEST(ExportStems, ASongSourceNamesItsStems) {
    TempDir dir;
    const std::string source = std::string(ZEF_SOURCE_DIR) + "/song/song.zefs";
    // The list mixes a name from the source with numbers; 0 is the master.
    const test::ToolResult r = zef(dir, {"render", source, "--rows", "0:8", "-o", dir.file("a.wav"), "--stems",
                                         dir.file("named"), "--stems-channels", "kick,0,6", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("named"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"00-master.wav", "01-kick.wav", "06-bass.wav"}));
    // The same samples as the module's stems.
    ASSERT_EQ(zef(dir, {"render", song_module(), "--rows", "0:8", "-o", dir.file("b.wav"), "--stems", dir.file("plain"),
                        "--quiet"})
                  .status,
              0);
    EXPECT_EQ(test::read_bytes(dir.file("named/01-kick.wav")), test::read_bytes(dir.file("plain/01-drum-synth.wav")));
    EXPECT_EQ(test::read_bytes(dir.file("named/06-bass.wav")), test::read_bytes(dir.file("plain/06-mono-synth.wav")));
    EXPECT_EQ(test::read_bytes(dir.file("a.wav")), test::read_bytes(dir.file("b.wav")));
}

// A song so quiet that its 16-bit samples are a few steps high: the gain
// of --peak comes from the samples before their rounding, so the file
// lands on the peak asked for and not above it (measured on the rounded
// samples, the gain was off by their rounding: +0.05 dBTP for --peak 0).
TEST(ExportLoudness, AQuietSongScalesToThePeakAskedFor) {
    if (!have_readers()) GTEST_SKIP() << "needs ffmpeg (.ci/run installs it)";
    if (!HAVE_EBUR128 || !HAVE_SWRESAMPLE) GTEST_SKIP() << "built without libebur128 or libswresample";
    TempDir dir;
    const std::string source =
        "song \"quiet\"\nbpm 120\nrows_per_beat 4\nsong_rows 64\nchannel master master-track\n"
        "channel bass mono-synth\nroute bass -> master 20\ntrack master\n  0: volume=30\nend\n"
        "track bass\n  0: wave1=saw volume1=40 filter_mode=low-pass cutoff=120\n  0: C-4\n  16: E-4\n"
        "  32: G-4\n  48: off\nend\n";
    test::write_bytes(dir.file("quiet.zefs"), std::vector<uint8_t>(source.begin(), source.end()));
    for (const char* peak : {"0", "-1"}) {
        SCOPED_TRACE(peak);
        const std::string file = dir.file(std::string("quiet") + peak + ".wav");
        const test::ToolResult r = zef(dir, {"render", dir.file("quiet.zefs"), "--peak", peak, "--stats", "--quiet", "-o", file});
        ASSERT_EQ(r.status, 0) << r.err;
        // The upper bound is tight and the lower one looser: for "0" the figure must lie between
        // -0.05 and 0.005. 0.005 is half a step of a figure shown with two decimals.
        EXPECT_LE(stat(r.err, "true peak"), std::atof(peak) + 0.005) << r.err;
        EXPECT_GE(stat(r.err, "true peak"), std::atof(peak) - 0.05) << r.err;
    }
}

TEST(ExportErrors, SilenceHasNoLoudnessToNormalise) {
    if (!HAVE_EBUR128) GTEST_SKIP() << "built without libebur128";
    TempDir dir;
    const std::string module = drums_file(dir, true);
    for (const char* option : {"--normalize", "--peak"}) {
        SCOPED_TRACE(option);
        const test::ToolResult r = zef(dir, {"render", module, "-o", dir.file("out.wav"), option, "-1"});
        EXPECT_EQ(r.status, 2);
        // Without libswresample, `--peak` is refused for the missing library before the silence
        // matters, so the expected message depends on both the option and the build.
        const bool left_out = option == std::string("--peak") && !HAVE_SWRESAMPLE;
        const char* why = left_out ? "not in this build (libswresample" : "the song is silent";
        EXPECT_TRUE(test::contains(r.err, why)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The refusal must not leave an output file behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }
    // Measuring silence is not an error, only scaling it is: with `--stats` alone the same module
    // renders and its loudness is shown as a word in place of a number.
    const test::ToolResult stats = zef(dir, {"render", module, "-o", dir.file("out.wav"), "--stats"});
    EXPECT_EQ(stats.status, 0);
    EXPECT_TRUE(test::contains(stats.err, "integrated:     silent")) << stats.err;
}

}  // namespace
}  // namespace zef
