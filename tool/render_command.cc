// zef render: a module to 16-bit or float WAV, with stems, parts and stats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "export/audio_encoder.h"
#include "export/export_sink.h"
#include "export/loudness.h"
#include "export/stem_export.h"
#include "host/output_file.h"
#include "host/progress_bar.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"
#include "tool/song_options.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// Turns a module or song source into an audio file, with optional per-channel stems, gain and
// statistics, or hands it to the MIDI writer when the output name ends in .mid. run_render drives
// it: the options are parsed, then the song is opened to apply the row and mute choices and to
// check the outputs, and that song is closed before rendering starts. render() feeds the engine's
// rows through a Pipeline of sinks, after an extra measuring pass when a gain was asked for.
// Outputs gather in one OutputGroup and are committed together, so an earlier return leaves them
// uncommitted.
constexpr const char* USAGE = "zef render MODULE [-o OUT] [--format s16|s24|f32] [--rate HZ] [--normalize LUFS] "
                              "[--peak DBTP] [--stems DIR] [--mute CH,...] [--solo CH,...] [--rows A:B] [--stats] "
                              "[--quiet] [--threads N] (see --help)";

// Filled in by parse_options and only read afterwards. An empty string, a zero or an unset
// optional means the option was not given, and later steps rely on that difference: render() asks
// whether the container, encoding and rate were given before it picks the stems' format.
struct RenderOptions {
    std::string module;
    // "-" is standard output. When the option is missing, parse_options derives a path from the
    // module's.
    std::string output;
    // The stems' folder; empty means no stems are written.
    std::string stems;
    SongChoice choice;  // --mute, --solo, --rows
    bool stats = false;
    bool quiet = false;
    int threads = 0;  // 0: one per core
    // Export: the container, sample format and rate of the outputs, gain.
    std::optional<SampleEncoding> encoding;  // --format as given
    std::optional<Container> container;      // --container; else from -o's extension
    int rate = 0;                            // 0: the container's own
    // From 0 to 10, and refused by choose_export when the container is lossless.
    std::optional<int> quality;
    // When neither the loudness nor the peak in it is set, render() skips its measuring pass.
    GainRequest gain;
    bool dither = true;
    std::vector<std::string> stems_channels;  // numbers, or channel names of a song source
    std::vector<std::string> channel_names;   // when MODULE is a song source
    bool skip_silent = false;
};

std::optional<double> parse_decibels(const std::string& text, double low, double high) {
    // strtod on an empty text stops at its start, which is also its end, so without this test an
    // empty value would pass the check below as 0 dB.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The number must use up the whole text, so "-14" passes and "-14dB" does not. The range test
    // is written as a negated "inside" because strtod also reads "nan", for which both comparisons
    // are false: this form rejects it, while "value < low || value > high" would let it through.
    if (end != text.c_str() + text.size() || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

// The export options: -1 when args[i] is none of them, else 0 or the exit
// status of a usage error.
int parse_export_option(const Arguments& args, size_t& i, RenderOptions& options) {
    // Bound to the option itself before value() moves `i`, so `arg` still names the option in the
    // messages and comparisons after its value was taken.
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string* {
        if (i + 1 >= args.size()) {
            usage_error("option '" + arg + "' needs a value", USAGE);
            return nullptr;
        }
        // Moves the caller's index onto the value, so that the loop in parse_options goes on after
        // it instead of reading the value as a module name.
        return &args[++i];
    };
    if (arg == "--no-dither") {
        options.dither = false;
    } else if (arg == "--skip-silent") {
        options.skip_silent = true;
    } else if (arg == "--container") {
        const std::string* v = value();
        if (v == nullptr) return EXIT_USAGE;
        // The name is looked up as the extension of a made-up path, "x.flac" for "flac". A value
        // holding a dot or a slash is refused first, since "song.flac" would otherwise become
        // "x.song.flac" and could pass by its last extension.
        const bool plain = v->find_first_of("./") == std::string::npos;
        const ContainerInfo* info = plain ? container_for_path("x." + *v) : nullptr;
        if (info == nullptr) {
            return usage_error("unknown container '" + *v + "' (wav, raw, flac, ogg, opus, mp3)", USAGE);
        }
        options.container = info->container;
    } else if (arg == "--rate") {
        const std::string* v = value();
        if (v == nullptr) return EXIT_USAGE;
        const auto rate = parse_number(*v, MIN_OUTPUT_RATE, MAX_OUTPUT_RATE);
        if (!rate) {
            return usage_error("'--rate' takes a sample rate from " + std::to_string(MIN_OUTPUT_RATE) + " to " +
                                   std::to_string(MAX_OUTPUT_RATE) + " Hz, e.g. 48000",
                               USAGE);
        }
        options.rate = static_cast<int>(*rate);
    } else if (arg == "--quality") {
        const std::string* v = value();
        if (v == nullptr) return EXIT_USAGE;
        const auto quality = parse_number(*v, 0, 10);
        if (!quality) return usage_error("'--quality' takes a number from 0 (smallest) to 10 (best)", USAGE);
        options.quality = static_cast<int>(*quality);
    } else if (arg == "--normalize" || arg == "--peak") {
        const std::string* v = value();
        if (v == nullptr) return EXIT_USAGE;
        const bool loudness = arg == "--normalize";
        // The two options share this branch but not their lower limits: -65 is a valid loudness
        // for '--normalize' and out of range for '--peak'.
        const auto level = loudness ? parse_decibels(*v, -70.0, 0.0) : parse_decibels(*v, -60.0, 0.0);
        if (!level) {
            return usage_error(loudness ? "'--normalize' takes a loudness in LUFS from -70 to 0, e.g. -14"
                                        : "'--peak' takes a true peak in dBTP from -60 to 0, e.g. -1",
                               USAGE);
        }
        (loudness ? options.gain.loudness : options.gain.peak) = *level;
    } else if (arg == "--stems-channels") {
        const std::string* v = value();
        if (v == nullptr) return EXIT_USAGE;
        // The bound is "<=" so that an empty last item is seen. "0,1" gives "0", then "1", and
        // start becomes 4, past the size of 3. "0," gives "0", then start is 2, equal to the size,
        // and the empty item after the comma is refused; an empty value is refused in the same
        // way.
        for (size_t start = 0; start <= v->size();) {
            const size_t comma = std::min(v->find(',', start), v->size());
            options.stems_channels.push_back(v->substr(start, comma - start));
            if (options.stems_channels.back().empty()) {
                return usage_error("'--stems-channels' takes channel numbers (or a song source's channel names) "
                                   "separated by commas, e.g. 0,1,4",
                                   USAGE);
            }
            start = comma + 1;
        }
    } else {
        // Not an option of this group, and `i` has not moved, so the caller can try its next
        // branch on the same argument.
        return -1;
    }
    return EXIT_OK;
}

// 0: parsed; otherwise the exit status (help printed or usage error).
int parse_options(const Arguments& args, RenderOptions& options, bool& help) {
    // The branches are tried in order, the song and threads parsers before the export options.
    // Those helpers return a negative status for an argument that is not theirs, which lets the
    // chain go on; zero means the argument was handled, and a positive status ends the parsing.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](const char* name) -> const std::string* {
            if (i + 1 >= args.size()) {
                usage_error(std::string("option '") + name + "' needs a value", USAGE);
                return nullptr;
            }
            return &args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // Returns at once, before the checks after the loop, so help works without a module
            // and whatever follows it on the line.
            help = true;
            return EXIT_OK;
        } else if (arg == "-o") {
            const std::string* v = value("-o");
            if (v == nullptr) return EXIT_USAGE;
            if (v->empty()) return usage_error("option '-o' needs a file name", USAGE);
            options.output = *v;
        } else if (arg == "--format") {
            const std::string* v = value("--format");
            if (v == nullptr) return EXIT_USAGE;
            options.encoding = parse_sample_encoding(*v);
            if (!options.encoding) return usage_error("unknown format '" + *v + "' (s16, s24 or f32)", USAGE);
        } else if (arg == "--stems") {
            const std::string* v = value("--stems");
            if (v == nullptr) return EXIT_USAGE;
            options.stems = *v;
        } else if (const int status = parse_song_option(args, i, options.choice, USAGE); status >= 0) {
            if (status != EXIT_OK) return status;
        } else if (const int status = parse_threads_option(args, i, options.threads, USAGE); status >= 0) {
            if (status != EXIT_OK) return status;
        } else if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (const int status = parse_export_option(args, i, options); status >= 0) {
            if (status != EXIT_OK) return status;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (options.module.empty()) {
            // A lone "-" gets here too, because the branch above lets it pass as a name rather
            // than an unknown option.
            options.module = arg;
        } else {
            return usage_error("more than one module given ('" + options.module + "', '" + arg + "')", USAGE);
        }
    }
    // Checks that involve more than one option wait until the loop is over, so the order of the
    // arguments does not matter: '--stems-channels 0 --stems out' is as good as the reverse.
    if (options.module.empty()) return usage_error("no module given", USAGE);
    if (options.output.empty()) {
        // Without '-o', the container decides the extension put on the module's path. Later,
        // choose_export reads the container back from that path when '--container' was not given.
        const Container container = options.container.value_or(Container::WAV);
        options.output = with_extension(options.module, container_info(container).extension);
    }
    if (!options.stems_channels.empty() && options.stems.empty()) {
        return usage_error("'--stems-channels' chooses stems: give '--stems DIR' too", USAGE);
    }
    if (options.skip_silent && options.stems.empty()) {
        return usage_error("'--skip-silent' leaves out silent stems: give '--stems DIR' too", USAGE);
    }
    return EXIT_OK;
}

// Keeps the trailing slash, so "out/mix.wav" gives "out/" and "/mix.wav" gives "/" rather than an
// empty path. A bare "mix.wav" gives ".", the current directory.
std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The part after the last slash: "out/mix.wav" gives "mix.wav". A path without a slash comes back
// whole, and one that ends in a slash gives an empty name.
std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `created` tells whether the directory is new (and so is removed again
// when the render fails).
bool make_directory(const std::string& path, bool& created, std::string& error) {
    created = false;
    struct stat info;
    // stat follows symbolic links, so a link to a directory is accepted as the folder. When stat
    // fails for whatever reason, mkdir below is tried and its errno supplies the message.
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        error = "cannot write stems into '" + path + "': not a directory";
        return false;
    }
    // Makes a single level: for "a/b" with "a" missing, mkdir fails and the error is reported. The
    // mode is narrowed by the process's umask.
    if (::mkdir(path.c_str(), 0777) != 0) {
        error = "cannot create directory '" + path + "': " + std::strerror(errno);
        return false;
    }
    created = true;
    return true;
}

// The stems folder made when missing (and recorded in `created`), and the
// stems' file names checked against the module and the main output: 0 or
// the exit status after the error line.
int prepare_stems(const RenderOptions& options, const std::vector<std::string>& names, CreatedDirectory& created) {
    std::string error;
    bool made = false;
    if (!make_directory(options.stems, made, error)) return file_error(options.module, error, EXIT_IO);
    // Only a folder made by this run is recorded, so one that was there before is not removed when
    // the render fails. This comes before the name checks so that their early returns are covered
    // too.
    if (made) created.set(options.stems);
    for (const std::string& name : names) {
        const std::string stem = options.stems + "/" + name;
        if (same_file(options.module, stem)) {
            return usage_error("the stem '" + stem + "' is the module itself; give another '--stems'", USAGE);
        }
        // Two ways to find a collision: the paths name the same file, or the output has the stem's
        // name and lies in the stems folder. With '-o out/bass.wav --stems out' and a stem
        // "bass.wav", the names are equal and "out/" is compared with "out". Standard output has
        // no path to collide with, so "-" skips the test.
        if (options.output != "-" && (same_file(options.output, stem) ||
                                      (base_of(options.output) == name &&
                                       same_file(directory_of(options.output), options.stems)))) {
            return usage_error("the output '" + options.output + "' is also the stem '" + stem +
                                   "'; give another '-o' or '--stems'",
                               USAGE);
        }
    }
    return EXIT_OK;
}

// --- export: containers, sample formats and rates, loudness and gain ---

bool has_extension(const std::string& path) {
    // Looks for a dot in the last path component, and not as its first character. "out/mix.flac"
    // has one; "v1.2/mix" does not, because its dot lies before the slash, and neither does
    // ".wav", whose dot is at the component's start.
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    return dot != std::string::npos && dot > start;
}

// The settings of the main output.
int choose_export(const RenderOptions& options, uint64_t frames, EncoderSettings& encoder) {
    // '--container' wins over the extension of the output, so '-o song.bin --container flac' is
    // accepted and writes FLAC. Both sources yield the same description, from which the rest of
    // the settings are checked.
    const ContainerInfo* info =
        options.container ? &container_info(*options.container) : container_for_path(options.output);
    if (info == nullptr) {
        if (has_extension(options.output)) {
            const std::string extension = options.output.substr(options.output.find_last_of('.'));
            return usage_error("unknown output extension '" + extension +
                                   "' (.wav, .raw, .flac, .ogg, .opus, .mp3; or give '--container')",
                               USAGE);
        }
        info = &container_info(Container::WAV);  // no extension: a device such as /dev/null, or '-'
    }
    if (info->lossy && options.encoding) {
        return usage_error(std::string(info->name) + " is lossy and stores no sample format: leave out '--format'",
                           USAGE);
    }
    if (!info->lossy && options.quality) {
        return usage_error(std::string("'--quality' is for the lossy containers (ogg, opus, mp3); ") + info->name +
                               " is lossless",
                           USAGE);
    }
    // Filled in completely before check_settings sees it, since that check takes the combination
    // of container, encoding, rate and quality. A rate of 0 means the container's default.
    encoder.container = info->container;
    encoder.encoding = options.encoding.value_or(SampleEncoding::S16);
    encoder.rate = options.rate > 0 ? options.rate : info->default_rate;
    encoder.quality = options.quality.value_or(DEFAULT_QUALITY);
    // A feature left out of the build is no usage mistake: one line, no usage.
    if (const std::string problem = check_settings(encoder); !problem.empty()) {
        // Rests on the wording of check_settings' message: if the phrase changes there, a missing
        // feature would be reported with the usage text after it.
        const bool missing = problem.find("not in this build") != std::string::npos;
        return usage_error(problem, missing ? nullptr : USAGE);
    }
    // The engine's frames are at 44100 Hz, so that rate needs no resampler and works in a build
    // without one. The test uses the settled rate, so it also applies when the rate came from the
    // container's default rather than from '--rate'.
    if (encoder.rate != 44100 && !resampler_available()) {
        return usage_error("writing at " + std::to_string(encoder.rate) +
                               " Hz needs sample rate conversion, which is not in this build (libsoxr was not "
                               "found when it was built)",
                           nullptr);
    }
    const bool gain = options.gain.loudness || options.gain.peak;
    if (gain && !loudness_available()) {
        return usage_error("'--normalize' and '--peak' need loudness measurement, which is not in this build "
                           "(libebur128 was not found when it was built)",
                           nullptr);
    }
    // Asked separately from the loudness check above, since the true peak depends on a further
    // library: '--normalize' alone can work in a build where '--peak' cannot.
    if (options.gain.peak && !true_peak_available()) {
        return usage_error("'--peak' needs the true peak, which is not in this build (libswresample was not found "
                           "when it was built)",
                           nullptr);
    }
    if (info->container == Container::WAV) {
        // The size is judged at the output rate: 441000 frames are 10 seconds at 44100 Hz and
        // become 480000 at 48000 Hz.
        const uint64_t written = frames_at_rate(frames, 44100, encoder.rate);
        if (!wav_holds(encoder.encoding, written)) {
            // Two channels of bits / 8 bytes make bits / 4 bytes per frame. A 16-bit render of
            // 480000 frames has 480000 * 4 = 1920000 bytes of samples.
            const uint64_t bytes = written * (encoding_bits(encoder.encoding) / 4);
            return usage_error("the render is too long for a WAV file (" + std::to_string(bytes) +
                                   " bytes of samples); use FLAC, a lower rate, or render a part with '--rows'",
                               USAGE);
        }
    }
    return EXIT_OK;
}

// Goes to stderr, like the other figures, so that it does not mix with audio written to standard
// output. The sink must have been opened with measuring on, which render() does for '--stats' when
// loudness measurement is available.
void print_loudness(const ExportSink& sink) {
    if (!loudness_available()) {
        std::fprintf(stderr, "loudness:       not in this build (libebur128 was not found when it was built)\n");
        return;
    }
    const LoudnessFigures f = sink.loudness();
    // The integrated loudness is not finite when nothing rose above the gate, so it gets words
    // instead of a number.
    if (std::isfinite(f.integrated)) std::fprintf(stderr, "integrated:     %.2f LUFS\n", f.integrated);
    else std::fprintf(stderr, "integrated:     silent (nothing above the -70 LUFS gate)\n");
    std::fprintf(stderr, "loudness range: %.2f LU\n", f.range);
    // NaN marks a true peak that was not measured, which is different from a silent one; the
    // sample peak below is printed in both cases.
    if (std::isnan(f.true_peak)) {
        std::fprintf(stderr, "true peak:      not in this build (libswresample was not found when it was built)\n");
    } else {
        std::fprintf(stderr, "true peak:      %.2f dBTP\n", decibels(f.true_peak));
    }
    std::fprintf(stderr, "sample peak:    %.2f dBFS\n", decibels(f.sample_peak));
}

// The stems of the render: the master mix and every channel with a device,
// or the channels of --stems-channels; each named by the song source's
// name for its channel, else by its device type.
int choose_stems(zef_song* song, const RenderOptions& options, const std::vector<std::string>& names,
                 std::vector<StemChannel>& stems) {
    const int count = zef_song_channels(song);
    // With no list, the channels all start as chosen and the loop below does not run; with a list,
    // they start as not chosen and its words switch them on. Naming a channel twice therefore has
    // no further effect.
    std::vector<bool> chosen(static_cast<size_t>(count), options.stems_channels.empty());
    for (const std::string& word : options.stems_channels) {
        // A word is read as a number first, so a channel whose name is "3" cannot be picked by
        // that name. A number above 254 does not parse and is looked up as a name.
        std::optional<long> ch = parse_number(word, 0, 254);
        if (!ch) {
            const auto named = std::find(names.begin(), names.end(), word);
            if (named == names.end()) {
                return usage_error(names.empty() ? "'--stems-channels " + word + "': channels have names only when "
                                                       "MODULE is a song source (.zefs); give numbers"
                                                 : "the song has no channel named '" + word + "'",
                                   USAGE);
            }
            // The position in `names` is the channel number, so the list must stay in channel
            // order.
            ch = named - names.begin();
        }
        if (*ch >= count) {
            return usage_error("channel " + std::to_string(*ch) + " does not exist: the module has " +
                                   std::to_string(count) + " channels (0 to " + std::to_string(count - 1) + ")",
                               USAGE);
        }
        const int channel = static_cast<int>(*ch);
        // Channel 0 is let through without a device because choosing it also asks for the master
        // mix.
        if (channel != 0 && zef_song_channel_has_device(song, channel) != 1) {
            return usage_error("channel " + std::to_string(channel) + " has no device, so it has no stem", USAGE);
        }
        chosen[static_cast<size_t>(channel)] = true;
    }
    stems.clear();
    // -1 in place of a channel number marks the master mix. Choosing channel 0 gives this stem,
    // and the loop below adds one for channel 0 itself if it has a device.
    if (count > 0 && chosen[0]) stems.push_back({-1, "master"});
    for (int ch = 0; ch < count; ++ch) {
        if (zef_song_channel_has_device(song, ch) != 1 || !chosen[static_cast<size_t>(ch)]) continue;
        // `names` is empty for a plain module and may be shorter than the channel count, so the
        // index is checked and the device's kind is the fallback.
        const bool named = static_cast<size_t>(ch) < names.size();
        stems.push_back({ch, named ? names[static_cast<size_t>(ch)] : std::string(zef_song_channel_kind(song, ch))});
    }
    return EXIT_OK;
}

// Render time, audio length, realtime factor, then peak, RMS and clipping
// of the samples written.
void print_figures(const SampleFigures& figures, double seconds, uint64_t frames) {
    // `frames` counts frames at the engine's rate, before conversion to the output's rate, so it
    // is divided by ZEF_SAMPLE_RATE whatever '--rate' says.
    const double audio_seconds = static_cast<double>(frames) / ZEF_SAMPLE_RATE;
    const double rms = figures.rms();
    // A level of 0.5 gives -6.02 dBFS; silence gives minus infinity explicitly.
    auto dbfs = [](double v) { return v > 0.0 ? 20.0 * std::log10(v) : -INFINITY; };
    std::fprintf(stderr, "render time:    %.3f s\n", seconds);
    std::fprintf(stderr, "audio:          %.3f s\n", audio_seconds);
    // Audio length over render time: 120 s rendered in 4 s prints 30.0x. The guard avoids dividing
    // by zero when the clock saw no time pass.
    if (seconds > 0.0) std::fprintf(stderr, "realtime:       %.1fx\n", audio_seconds / seconds);
    std::fprintf(stderr, "peak:           %.6f (%.2f dBFS)\n", figures.peak, dbfs(figures.peak));
    std::fprintf(stderr, "rms:            %.6f (%.2f dBFS)\n", rms, dbfs(rms));
    std::fprintf(stderr, "clipped:        %llu of %llu samples\n", static_cast<unsigned long long>(figures.clipped),
                 static_cast<unsigned long long>(figures.samples));
}

// What one pass over the rows feeds: the main output's chain, the stems and
// the progress bar, in that order.
struct Pipeline {
    // Must be set; the other two pointers may be null, as in the measuring pass. The struct owns
    // none of them, so they have to outlive the pass.
    ExportSink* main = nullptr;
    StemExport* stems = nullptr;
    ProgressBar* progress = nullptr;
};

// The renderer's callback, one call per row. A sink that fails turns into the result 1, and the
// later sinks do not see that row; the failed sink keeps its own error for render() to fetch.
// Progress is drawn last, so it counts rows that the sinks accepted.
int row_to_sinks(void* user, int row, const float* mix, int frames, int master_volume) {
    Pipeline& pipeline = *static_cast<Pipeline*>(user);
    const uint8_t volume = static_cast<uint8_t>(master_volume);
    if (!pipeline.main->row(row, mix, frames, volume)) return 1;
    if (pipeline.stems != nullptr && !pipeline.stems->row(row, mix, frames, volume)) return 1;
    if (pipeline.progress != nullptr) pipeline.progress->row_done(row);
    return 0;
}

// Uses `stems` without a null test: render_pass installs this callback only when the pipeline has
// stems.
void channel_to_stems(void* user, int channel, const float* buffer, int frames) {
    static_cast<Pipeline*>(user)->stems->channel_rendered(channel, buffer, frames);
}

// The rows 0 .. end_row of the song through `pipeline`: true when every
// row went through. Otherwise `error` holds the cause when it was not a
// sink's (which keeps its own).
bool render_pass(const std::vector<uint8_t>& module, const std::vector<unsigned char>& muted, int end_row,
                 int threads, Pipeline& pipeline, std::string& error) {
    char text[1024] = "";
    const int result = zef_render_rows(module.data(), module.size(), muted.data(), muted.size(), end_row, threads,
                                       row_to_sinks, pipeline.stems != nullptr ? channel_to_stems : nullptr,
                                       &pipeline, text, sizeof text);
    // A negative result is the renderer's own failure, described in `text`. Another nonzero result
    // leaves `error` empty, which tells the caller to ask the sinks for the cause.
    if (result < 0) error = text;
    return result == 0;
}

// The main output and the stems through the export chain. With --normalize
// or --peak the song renders twice: once to measure what the output would
// be, then again, from a fresh load, to write it with the gain. That keeps
// memory bounded whatever the song's length, for twice the render time.
int render(const SongInput& input, const std::vector<unsigned char>& muted, const std::vector<StemChannel>& stem_list,
           const RenderOptions& options, const EncoderSettings& encoder, uint64_t frames, int first_row,
           int end_row) {
    // hardware_concurrency may return 0 when the count is unknown; the maximum with 1 below keeps
    // at least one thread.
    const unsigned cores = std::thread::hardware_concurrency();
    const int threads = options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, cores));
    ExportSettings settings;
    settings.encoder = encoder;
    settings.dither = options.dither;
    // The renderer is given an end row but no first row, so the sinks are told through their
    // settings where the output begins.
    settings.first_row = first_row;
    // Stems keep the 32-bit float WAV they have always been, unless the
    // main output's container, format or rate was chosen.
    EncoderSettings stem_encoder = encoder;
    // '-o mix.flac' changes encoder.container and so gives FLAC stems even without '--container'.
    // Choosing '--format s16' counts as a choice too, although s16 is the main output's default.
    if (encoder.container == Container::WAV && !options.container && !options.encoding && options.rate == 0) {
        stem_encoder = EncoderSettings{Container::WAV, SampleEncoding::F32, 44100};
    }
    // Copied before a gain is chosen below, so the stems do not take on the gain of '--normalize'
    // or '--peak'.
    ExportSettings stem_settings = settings;
    stem_settings.encoder = stem_encoder;
    // Declared first so that it goes last, after the outputs in it.
    CreatedDirectory created;
    if (!options.stems.empty()) {
        // The names depend on the stems' settings as well as the list, so they are worked out
        // after the stem encoder is settled.
        const auto names = StemExport::file_names(stem_list, stem_settings);
        if (const int status = prepare_stems(options, names, created); status != EXIT_OK) return status;
    }
    if (options.gain.loudness || options.gain.peak) {
        // Starts from the main output's settings, so the first row, format and rate measured are
        // those that will be written. This copy is changed instead of `settings`, which keeps the
        // measuring switches out of the writing pass.
        ExportSettings measuring = settings;
        measuring.measure = true;
        measuring.unrounded = true;
        ExportSink measure;
        // Opened with a null output: this pass produces figures and no file. It also has no stems
        // and no progress bar in its pipeline.
        if (!measure.open(nullptr, measuring, frames)) return file_error(options.module, measure.error(), EXIT_IO);
        Pipeline pipeline{&measure, nullptr, nullptr};
        std::string error;
        if (!render_pass(input.module, muted, end_row, threads, pipeline, error) || !measure.finish()) {
            // An empty `error` means the renderer did not report a failure itself, so the cause is
            // taken from the sink.
            return file_error(options.module, error.empty() ? measure.error() : error, EXIT_IO);
        }
        const GainChoice choice = choose_gain(measure.loudness(), options.gain);
        if (!choice.error.empty()) return file_error(options.module, choice.error, EXIT_USAGE);
        if (!choice.note.empty()) std::fprintf(stderr, "zef: note: %s\n", choice.note.c_str());
        // Set before the main sink is opened below, which takes its gain from these settings.
        settings.gain = choice.gain;
    }
    settings.measure = options.stats && loudness_available();
    settings.figures = options.stats;

    // `main` is given a pointer to this object, so it is declared first and is destroyed after the
    // sink.
    OutputFile out;
    if (!out.open(options.output)) return file_error(options.module, out.error(), EXIT_IO);
    ExportSink main;
    if (!main.open(&out, settings, frames)) return file_error(options.module, main.error(), EXIT_IO);
    OutputGroup outputs;
    outputs.add(out);
    StemExport stems;
    if (!options.stems.empty() && !stems.open(options.stems, stem_list, stem_settings, frames)) {
        return file_error(options.module, stems.error(), EXIT_IO);
    }

    const bool draw = !options.quiet && ::isatty(STDERR_FILENO);
    // A null stream stands for "draw nothing", so the bar can be started, fed and finished without
    // further tests. It is drawn only when stderr is a terminal, which keeps it out of logs.
    ProgressBar progress(draw ? stderr : nullptr, end_row);
    progress.start();
    Pipeline pipeline{&main, options.stems.empty() ? nullptr : &stems, &progress};
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    const bool rendered = render_pass(input.module, muted, end_row, threads, pipeline, error);
    // Covers the writing pass alone; the measuring pass of '--normalize' or '--peak' and the
    // finishing of the outputs are not in the time that '--stats' prints.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.finish();
    // main.finish() is not reached when the pass failed. The cause is then sought in order: the
    // renderer's text, the main sink's error, the stems' error.
    if (!rendered || !main.finish()) {
        if (error.empty()) error = !main.error().empty() ? main.error() : stems.error();
        return file_error(options.module, error, EXIT_IO);
    }
    // The stems join the group that already holds the main output, so this has to come before the
    // commit. Silent ones are left out here, once their audio is known.
    if (!options.stems.empty() && !stems.add_to(outputs, options.skip_silent)) {
        return file_error(options.module, stems.error(), EXIT_IO);
    }
    // All or nothing: the main output and every stem.
    if (!outputs.commit()) return file_error(options.module, outputs.error(), EXIT_IO);
    // After the commit, so that a failed one still lets a newly made folder be removed.
    created.keep();
    if (options.stats) {
        print_figures(main.figures(), seconds, frames);
        print_loudness(main);
        if (settings.gain != 1.0) std::fprintf(stderr, "gain:           %+.2f dB\n", decibels(settings.gain));
    }
    return EXIT_OK;
}

}  // namespace

int run_render(const Arguments& args) {
    RenderOptions options;
    bool help = false;
    if (const int status = parse_options(args, options, help); status != EXIT_OK) return status;
    if (help) return print_text(help_text("render"));

    SongInput input;
    if (const int status = read_valid_song(options.module, input); status != EXIT_OK) return status;
    // MIDI output takes its own route and returns before the row, mute, stem and encoder choices
    // are applied.
    if (options.output.ends_with(".mid")) {
        return write_midi_export(options.module, input, options.output);
    }
    // Valid: what fails now is memory (a module of 255 channels of delay lines).
    char error[1024] = "";
    // Opened to answer questions about rows, channels and mutes. The deleter closes it on the many
    // early returns below.
    std::unique_ptr<zef_song, void (*)(zef_song*)> song(
        zef_song_open(input.module.data(), input.module.size(), error, sizeof error), zef_song_close);
    if (!song) return file_error(options.module, error, EXIT_IO);

    int end_row = 0;
    const SongChoice& choice = options.choice;
    if (const int status = apply_song_choice(song.get(), choice, false, USAGE, end_row); status != EXIT_OK) {
        return status;
    }
    // The mutes as the song applies them, solos included, for the render's
    // fresh load.
    std::vector<unsigned char> muted(static_cast<size_t>(zef_song_channels(song.get())));
    // Bytes rather than vector<bool>, because render_pass hands their address to the renderer. A
    // channel counts as muted only when the answer is exactly 1.
    for (size_t ch = 0; ch < muted.size(); ++ch) muted[ch] = zef_song_muted(song.get(), static_cast<int>(ch)) == 1;
    // The length of the chosen part: with the first row at frame 88200 and the end row at frame
    // 529200, that is 441000 frames. The sinks, the WAV size check and the statistics are all
    // given this count.
    const uint64_t frames = static_cast<uint64_t>(zef_song_row_frame(song.get(), end_row) -
                                                  zef_song_row_frame(song.get(), choice.first_row));
    if (options.output == "-" && ::isatty(STDOUT_FILENO)) {
        return usage_error("standard output is a terminal: pipe the WAV into a program or give '-o FILE'", USAGE);
    }
    // Checked before an output is opened, since committing over the module would replace the
    // user's source.
    if (same_file(options.module, options.output)) {
        return usage_error("the output '" + options.output + "' is the module itself; give another '-o'", USAGE);
    }
    if (options.output == "-") {
        if (const int status = refuse_output_into(options.module, nullptr, USAGE); status != EXIT_OK) return status;
    }

    EncoderSettings encoder;
    // Done before the stems are chosen and before render() makes a folder, so a bad format or rate
    // fails without touching the disk.
    if (const int status = choose_export(options, frames, encoder); status != EXIT_OK) return status;
    std::vector<StemChannel> stems;
    if (!options.stems.empty()) {
        if (const int status = choose_stems(song.get(), options, input.channel_names, stems); status != EXIT_OK) {
            return status;
        }
    }
    // The checks are done: the render loads the song afresh.
    song.reset();
    return render(input, muted, stems, options, encoder, frames, choice.first_row, end_row);
}

}  // namespace zef::tool
