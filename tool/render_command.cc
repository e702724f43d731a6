// zef render: a module to 16-bit or float WAV, with stems, parts and stats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "export/audio_encoder.h"
#include "export/export_sink.h"
#include "export/loudness.h"
#include "host/output_file.h"
#include "host/output_sinks.h"
#include "export/stem_export.h"
#include "language/song_source.h"
#include "host/progress_bar.h"
#include "host/render_loop.h"
#include "host/wav_format.h"
#include "format/module_format.h"
#include "song/song.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef render MODULE [-o OUT] [--format s16|s24|f32] [--rate HZ] [--normalize LUFS] "
                              "[--peak DBTP] [--stems DIR] [--mute CH,...] [--solo CH,...] [--rows A:B] [--stats] "
                              "[--quiet] [--threads N] (see --help)";

struct RenderOptions {
    std::string module;
    std::string output;
    SampleFormat format = SampleFormat::PCM16;
    std::string stems;
    std::vector<int> mute;
    std::vector<int> solo;
    int64_t first_row = 0;
    int64_t end_row = -1;  // -1: to the end of the song
    bool stats = false;
    bool quiet = false;
    int threads = 0;  // 0: one per core
    // Export: the container, sample format and rate of the outputs, gain.
    std::optional<SampleEncoding> encoding;  // --format as given
    std::optional<Container> container;      // --container; else from -o's extension
    int rate = 0;                            // 0: the container's own
    std::optional<int> quality;
    GainRequest gain;
    bool dither = true;
    std::vector<std::string> stems_channels;  // numbers, or channel names of a song source
    std::vector<std::string> channel_names;   // when MODULE is a song source
    bool skip_silent = false;
};

bool parse_channel_list(const std::string& text, std::vector<int>& channels) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto value = parse_number(item, 0, 254);
        if (!value) return false;
        channels.push_back(static_cast<int>(*value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !channels.empty();
}

bool parse_row_range(const std::string& text, RenderOptions& options) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string a = text.substr(0, colon);
    const std::string b = text.substr(colon + 1);
    if (!a.empty()) {
        const auto value = parse_number(a, 0, INT32_MAX);
        if (!value) return false;
        options.first_row = *value;
    }
    if (!b.empty()) {
        const auto value = parse_number(b, 0, INT32_MAX);
        if (!value) return false;
        options.end_row = *value;
    }
    return options.end_row < 0 || options.first_row <= options.end_row;
}

std::optional<double> parse_decibels(const std::string& text, double low, double high) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

// The export options: -1 when args[i] is none of them, else 0 or the exit
// status of a usage error.
int parse_export_option(const Arguments& args, size_t& i, RenderOptions& options) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string* {
        if (i + 1 >= args.size()) {
            usage_error("option '" + arg + "' needs a value", USAGE);
            return nullptr;
        }
        return &args[++i];
    };
    if (arg == "--no-dither") {
        options.dither = false;
    } else if (arg == "--skip-silent") {
        options.skip_silent = true;
    } else if (arg == "--container") {
        const std::string* v = value();
        if (v == nullptr) return EXIT_USAGE;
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
        return -1;
    }
    return EXIT_OK;
}

// 0: parsed; otherwise the exit status (help printed or usage error).
int parse_options(const Arguments& args, RenderOptions& options, bool& help) {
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
            help = true;
            return EXIT_OK;
        } else if (arg == "-o") {
            const std::string* v = value("-o");
            if (v == nullptr) return EXIT_USAGE;
            options.output = *v;
        } else if (arg == "--format") {
            const std::string* v = value("--format");
            if (v == nullptr) return EXIT_USAGE;
            options.encoding = parse_sample_encoding(*v);
            if (!options.encoding) return usage_error("unknown format '" + *v + "' (s16, s24 or f32)", USAGE);
            options.format = *options.encoding == SampleEncoding::F32 ? SampleFormat::FLOAT32 : SampleFormat::PCM16;
        } else if (arg == "--stems") {
            const std::string* v = value("--stems");
            if (v == nullptr) return EXIT_USAGE;
            options.stems = *v;
        } else if (arg == "--mute" || arg == "--solo") {
            const std::string* v = value(arg.c_str());
            if (v == nullptr) return EXIT_USAGE;
            if (!parse_channel_list(*v, arg == "--mute" ? options.mute : options.solo)) {
                return usage_error("'" + arg + "' takes channel numbers separated by commas, e.g. 1,4", USAGE);
            }
        } else if (arg == "--rows") {
            const std::string* v = value("--rows");
            if (v == nullptr) return EXIT_USAGE;
            if (!parse_row_range(*v, options)) return usage_error("'--rows' takes A:B with 0 <= A <= B", USAGE);
        } else if (arg == "--threads") {
            const std::string* v = value("--threads");
            if (v == nullptr) return EXIT_USAGE;
            const auto n = parse_number(*v, 1, 1024);
            if (!n) return usage_error("'--threads' takes a number from 1 to 1024", USAGE);
            options.threads = static_cast<int>(*n);
        } else if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (const int status = parse_export_option(args, i, options); status >= 0) {
            if (status != EXIT_OK) return status;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (options.module.empty()) {
            options.module = arg;
        } else {
            return usage_error("more than one module given ('" + options.module + "', '" + arg + "')", USAGE);
        }
    }
    if (options.module.empty()) return usage_error("no module given", USAGE);
    if (options.output.empty()) {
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

std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `created` tells whether the directory is new (and so is removed again
// when the render fails).
bool make_directory(const std::string& path, bool& created, std::string& error) {
    created = false;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        error = "cannot write stems into '" + path + "': not a directory";
        return false;
    }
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
    if (made) created.set(options.stems);
    for (const std::string& name : names) {
        const std::string stem = options.stems + "/" + name;
        if (same_file(options.module, stem)) {
            return usage_error("the stem '" + stem + "' is the module itself; give another '--stems'", USAGE);
        }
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

void mute_channels(Song& song, const RenderOptions& options) {
    const ModuleLayout& layout = song.layout();
    for (int ch : options.mute) song.set_muted(ch, true);
    if (!options.solo.empty()) {
        for (int ch = 0; ch < layout.channel_count; ++ch) {
            if (!is_generator(layout.types[ch])) continue;
            bool soloed = false;
            for (int s : options.solo) soloed = soloed || s == ch;
            if (!soloed) song.set_muted(ch, true);
        }
    }
}

// --- export: containers, sample formats and rates, loudness and gain ---

bool has_extension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    return dot != std::string::npos && dot > start;
}

// The settings of the main output, and whether they need the export path
// (anything the plain 16-bit and float WAV writers do not do).
int choose_export(const RenderOptions& options, uint64_t frames, EncoderSettings& encoder, bool& exported) {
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
    encoder.container = info->container;
    encoder.encoding = options.encoding.value_or(SampleEncoding::S16);
    encoder.rate = options.rate > 0 ? options.rate : info->default_rate;
    encoder.quality = options.quality.value_or(DEFAULT_QUALITY);
    // A feature left out of the build is no usage mistake: one line, no usage.
    if (const std::string problem = check_settings(encoder); !problem.empty()) {
        const bool missing = problem.find("not in this build") != std::string::npos;
        return usage_error(problem, missing ? nullptr : USAGE);
    }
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
    if (options.gain.peak && !true_peak_available()) {
        return usage_error("'--peak' needs the true peak, which is not in this build (libswresample was not found "
                           "when it was built)",
                           nullptr);
    }
    if (info->container == Container::WAV) {
        const uint64_t bytes = frames_at_rate(frames, 44100, encoder.rate) * (encoding_bits(encoder.encoding) / 4);
        if (bytes > 0xFFFFFFFFull - FLOAT_HEADER_SIZE) {
            return usage_error("the render is too long for a WAV file (" + std::to_string(bytes) +
                                   " bytes of samples); use FLAC, a lower rate, or render a part with '--rows'",
                               USAGE);
        }
    }
    // Stems of a song source carry its channel names, which only the export
    // path's stems write.
    exported = info->container != Container::WAV || encoder.encoding == SampleEncoding::S24 ||
               encoder.rate != 44100 || gain || !options.stems_channels.empty() || options.skip_silent ||
               (!options.stems.empty() && (options.encoding || options.container || options.rate > 0 ||
                                           !options.channel_names.empty()));
    return EXIT_OK;
}

ExportSettings measure_settings(const EncoderSettings& encoder, int64_t first_row) {
    ExportSettings settings;
    settings.encoder = encoder;
    settings.measure = true;
    settings.first_row = first_row;
    return settings;
}

void print_loudness(const ExportSink& sink) {
    if (!loudness_available()) {
        std::fprintf(stderr, "loudness:       not in this build (libebur128 was not found when it was built)\n");
        return;
    }
    const LoudnessFigures f = sink.loudness();
    if (std::isfinite(f.integrated)) std::fprintf(stderr, "integrated:     %.2f LUFS\n", f.integrated);
    else std::fprintf(stderr, "integrated:     silent (nothing above the -70 LUFS gate)\n");
    std::fprintf(stderr, "loudness range: %.2f LU\n", f.range);
    if (std::isnan(f.true_peak)) {
        std::fprintf(stderr, "true peak:      not in this build (libswresample was not found when it was built)\n");
    } else {
        std::fprintf(stderr, "true peak:      %.2f dBTP\n", decibels(f.true_peak));
    }
    std::fprintf(stderr, "sample peak:    %.2f dBFS\n", decibels(f.sample_peak));
}

// Which channels get stems: all with a device (and channel 0, the mix), or
// those of --stems-channels.
int choose_stems(const Song& song, const RenderOptions& options, std::vector<bool>& chosen) {
    const int count = song.layout().channel_count;
    chosen.assign(static_cast<size_t>(count), options.stems_channels.empty());
    for (const std::string& word : options.stems_channels) {
        std::optional<long> ch = parse_number(word, 0, 254);
        if (!ch) {
            const auto& names = options.channel_names;
            const auto named = std::find(names.begin(), names.end(), word);
            if (named == names.end()) {
                return usage_error(names.empty() ? "'--stems-channels " + word + "': channels have names only when "
                                                       "MODULE is a song source (.zefs); give numbers"
                                                 : "the song has no channel named '" + word + "'",
                                   USAGE);
            }
            ch = named - names.begin();
        }
        if (*ch >= count) {
            return usage_error("channel " + std::to_string(*ch) + " does not exist: the module has " +
                                   std::to_string(count) + " channels (0 to " + std::to_string(count - 1) + ")",
                               USAGE);
        }
        if (*ch != 0 && !song.has_device(static_cast<int>(*ch))) {
            return usage_error("channel " + std::to_string(*ch) + " has no device, so it has no stem", USAGE);
        }
        chosen[static_cast<size_t>(*ch)] = true;
    }
    return EXIT_OK;
}

// A module file, or a song source (.zefs) compiled here, with its channel
// names: 0 or the exit status after the error lines.
int read_render_input(RenderOptions& options, std::vector<uint8_t>& image) {
    std::string io_error;
    int read_status = EXIT_IO;
    if (!options.module.ends_with(".zefs")) {
        auto bytes = read_module_file(options.module, io_error, read_status);
        if (!bytes) return file_error(options.module, io_error, read_status);
        image = std::move(*bytes);
        return EXIT_OK;
    }
    const auto source = read_source_file(options.module, io_error, read_status);
    if (!source) return file_error(options.module, io_error, read_status);
    CompiledSong song = compile_song(std::string_view(reinterpret_cast<const char*>(source->data()), source->size()));
    if (!song.ok()) {
        for (const SourceError& error : song.errors) {
            std::fprintf(stderr, "%s\n", format_source_error(options.module, error).c_str());
        }
        return EXIT_USAGE;
    }
    image = std::move(song.image);
    options.channel_names = std::move(song.channel_names);
    return EXIT_OK;
}

// The main output and the stems through the export chain. With
// --normalize or --peak the song renders twice: once to measure what the
// output would be, then again, from a fresh load, to write it with the
// gain. That keeps memory bounded whatever the song's length, for twice
// the render time.
int render_exported(const std::vector<uint8_t>& bytes, std::unique_ptr<Song> song, const RenderOptions& options,
                    const EncoderSettings& encoder, uint64_t frames, int64_t first_row, int64_t end_row) {
    const int threads = options.threads > 0 ? options.threads : default_render_threads();
    std::vector<bool> chosen;
    if (const int status = choose_stems(*song, options, chosen); status != EXIT_OK) return status;

    ExportSettings settings;
    settings.encoder = encoder;
    settings.dither = options.dither;
    settings.first_row = first_row;
    // Stems keep the 32-bit float WAV they have always been, unless the
    // main output's container, format or rate was chosen.
    EncoderSettings stem_encoder = encoder;
    if (encoder.container == Container::WAV && !options.container && !options.encoding && options.rate == 0) {
        stem_encoder = EncoderSettings{Container::WAV, SampleEncoding::F32, 44100};
    }
    // Declared first so that it goes last, after the outputs in it.
    CreatedDirectory created;
    if (!options.stems.empty()) {
        ExportSettings named = settings;
        named.encoder = stem_encoder;
        const auto names = StemExport::file_names(*song, chosen, options.channel_names, named);
        if (const int status = prepare_stems(options, names, created); status != EXIT_OK) return status;
    }
    if (options.gain.loudness || options.gain.peak) {
        ExportSink measure;
        if (!measure.open(nullptr, measure_settings(encoder, first_row), frames)) {
            return file_error(options.module, measure.error(), EXIT_IO);
        }
        if (!render_rows(*song, measure, nullptr, static_cast<int32_t>(end_row), threads) || !measure.finish()) {
            return file_error(options.module, measure.error(), EXIT_IO);
        }
        const GainChoice choice = choose_gain(measure.loudness(), options.gain);
        if (!choice.error.empty()) return file_error(options.module, choice.error, EXIT_USAGE);
        if (!choice.note.empty()) std::fprintf(stderr, "zef: note: %s\n", choice.note.c_str());
        settings.gain = choice.gain;
        LoadError load_error;
        song = Song::load(bytes, load_error);
        if (!song) return file_error(options.module, describe(load_error), EXIT_USAGE);
        mute_channels(*song, options);
    }
    settings.measure = options.stats && loudness_available();

    OutputFile out;
    if (!out.open(options.output)) return file_error(options.module, out.error(), EXIT_IO);
    ExportSink main;
    if (!main.open(&out, settings, frames)) return file_error(options.module, main.error(), EXIT_IO);
    OutputGroup outputs;
    outputs.add(out);
    FanOut sinks;
    sinks.add(&main);
    StemExport stems;
    if (!options.stems.empty()) {
        ExportSettings stem_settings = settings;
        stem_settings.encoder = stem_encoder;
        if (!stems.open(options.stems, *song, chosen, options.channel_names, stem_settings, frames)) {
            return file_error(options.module, stems.error(), EXIT_IO);
        }
        song->set_tap(&stems);
        sinks.add(&stems);
    }
    const bool float_stats = encoder.encoding != SampleEncoding::S16 || container_info(encoder.container).lossy;
    StatsSink stats(float_stats ? SampleFormat::FLOAT32 : SampleFormat::PCM16, first_row);
    if (options.stats) sinks.add(&stats);

    const bool draw = !options.quiet && ::isatty(STDERR_FILENO);
    ProgressBar progress(draw ? stderr : nullptr, static_cast<int32_t>(end_row));
    progress.start();
    const auto started = std::chrono::steady_clock::now();
    const bool rendered = render_rows(*song, sinks, &progress, static_cast<int32_t>(end_row), threads);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.finish();
    if (!rendered || !main.finish()) {
        const std::string error = !main.error().empty() ? main.error() : stems.error();
        return file_error(options.module, error, EXIT_IO);
    }
    if (!options.stems.empty() && !stems.add_to(outputs, options.skip_silent)) {
        return file_error(options.module, stems.error(), EXIT_IO);
    }
    // All or nothing: the main output and every stem.
    if (!outputs.commit()) return file_error(options.module, outputs.error(), EXIT_IO);
    created.keep();
    if (options.stats) {
        stats.print(stderr, seconds, frames);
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
    if (help) {
        return print_text(help_text("render"));
    }

    std::vector<uint8_t> image;
    if (const int status = read_render_input(options, image); status != EXIT_OK) return status;
    if (options.output.ends_with(".mid")) return write_midi_export(options.module, image, options.channel_names, options.output);
    const std::vector<uint8_t>* bytes = &image;
    LoadError load_error;
    std::unique_ptr<Song> song = Song::load(*bytes, load_error);
    if (!song) return file_error(options.module, describe(load_error), EXIT_USAGE);

    const ModuleLayout& layout = song->layout();
    for (const std::vector<int>* list : {&options.mute, &options.solo}) {
        for (int ch : *list) {
            if (ch >= layout.channel_count) {
                return usage_error("channel " + std::to_string(ch) + " does not exist: the module has " +
                                       std::to_string(layout.channel_count) + " channels (0 to " +
                                       std::to_string(layout.channel_count - 1) + ")",
                                   USAGE);
            }
        }
    }
    for (int ch : options.solo) {
        if (!is_generator(layout.types[ch])) {
            return usage_error("channel " + std::to_string(ch) + " is a " + channel_type_name(layout.types[ch]) +
                                   ": '--solo' takes generator channels (drum, mono or poly synths); to silence "
                                   "an effect's sends use '--mute'",
                               USAGE);
        }
    }
    mute_channels(*song, options);

    const int64_t song_rows = layout.song_rows > 0 ? layout.song_rows : 0;
    const int64_t end_row = options.end_row < 0 ? song_rows : options.end_row;
    const int64_t first_row = options.first_row;
    if (end_row > song_rows || first_row > end_row) {
        const std::string rows = song_rows > 0 ? " rows (0 to " + std::to_string(song_rows - 1) + ")" : " rows";
        return usage_error("'--rows " + std::to_string(first_row) + ":" + std::to_string(end_row) +
                               "' is outside the song, which has " + std::to_string(song_rows) + rows,
                           USAGE);
    }
    const uint64_t frames = frames_in_rows(layout, first_row, end_row);
    // The float header counts 8 bytes a frame in 32 bits; 16-bit output was
    // checked against its limit when the module loaded.
    if (options.format == SampleFormat::FLOAT32 && 8 * frames > 0xFFFFFFFFull - FLOAT_HEADER_SIZE) {
        return usage_error("the render is too long for a 32-bit float WAV (" + std::to_string(frames) +
                               " frames); use '--format s16' or render a part with '--rows'",
                           USAGE);
    }
    if (options.output == "-" && ::isatty(STDOUT_FILENO)) {
        return usage_error("standard output is a terminal: pipe the WAV into a program or give '-o FILE'", USAGE);
    }
    if (same_file(options.module, options.output)) {
        return usage_error("the output '" + options.output + "' is the module itself; give another '-o'", USAGE);
    }

    EncoderSettings encoder;
    bool exported = false;
    if (const int status = choose_export(options, frames, encoder, exported); status != EXIT_OK) return status;
    if (exported) return render_exported(*bytes, std::move(song), options, encoder, frames, first_row, end_row);

    // Declared first so that it goes last, after the outputs in it.
    CreatedDirectory created;
    if (!options.stems.empty()) {
        if (const int status = prepare_stems(options, StemSink::file_names(*song), created); status != EXIT_OK) {
            return status;
        }
    }

    OutputFile out;
    if (!out.open(options.output)) return file_error(options.module, out.error(), EXIT_IO);
    WavSink wav(out, options.format, first_row);
    if (!wav.start(frames)) return file_error(options.module, out.error(), EXIT_IO);
    OutputGroup outputs;
    outputs.add(out);

    FanOut sinks;
    sinks.add(&wav);
    StemSink stems;
    if (!options.stems.empty()) {
        if (!stems.open(options.stems, *song, frames, first_row)) {
            return file_error(options.module, stems.error(), EXIT_IO);
        }
        stems.add_to(outputs);
        song->set_tap(&stems);
        sinks.add(&stems);
    }
    StatsSink stats(options.format, first_row);
    if (options.stats) sinks.add(&stats);
    ExportSink loudness;
    if (options.stats && loudness_available()) {
        if (!loudness.open(nullptr, measure_settings(encoder, first_row), frames)) {
            return file_error(options.module, loudness.error(), EXIT_IO);
        }
        sinks.add(&loudness);
    }

    const bool draw = !options.quiet && ::isatty(STDERR_FILENO);
    ProgressBar progress(draw ? stderr : nullptr, static_cast<int32_t>(end_row));
    progress.start();
    const auto started = std::chrono::steady_clock::now();
    const int threads = options.threads > 0 ? options.threads : default_render_threads();
    const bool rendered = render_rows(*song, sinks, &progress, static_cast<int32_t>(end_row), threads);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.finish();
    if (!rendered) {
        const std::string error = !out.error().empty() ? out.error() : stems.error();
        return file_error(options.module, error, EXIT_IO);
    }
    // All or nothing: the main output and every stem.
    if (!outputs.commit()) return file_error(options.module, outputs.error(), EXIT_IO);
    created.keep();
    if (options.stats) {
        stats.print(stderr, seconds, frames);
        print_loudness(loudness);
    }
    return EXIT_OK;
}

}  // namespace zef::tool
