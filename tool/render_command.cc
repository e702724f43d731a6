// zef render: a module to 16-bit or float WAV, with stems, parts and stats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "host/output_file.h"
#include "host/output_sinks.h"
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

constexpr const char* USAGE = "zef render MODULE [-o OUT] [--format s16|f32] [--stems DIR] [--mute CH,...] "
                              "[--solo CH,...] [--rows A:B] [--stats] [--quiet] [--threads N]";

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
            if (*v == "s16") options.format = SampleFormat::PCM16;
            else if (*v == "f32") options.format = SampleFormat::FLOAT32;
            else return usage_error("unknown format '" + *v + "' (s16 or f32)", USAGE);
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
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (options.module.empty()) {
            options.module = arg;
        } else {
            return usage_error("more than one module given ('" + options.module + "', '" + arg + "')", USAGE);
        }
    }
    if (options.module.empty()) return usage_error("no module given", USAGE);
    if (options.output.empty()) options.output = with_extension(options.module, ".wav");
    return EXIT_OK;
}

// True when both paths name one existing file.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool make_directory(const std::string& path, std::string& error) {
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
    return true;
}

}  // namespace

int run_render(const Arguments& args) {
    RenderOptions options;
    bool help = false;
    if (const int status = parse_options(args, options, help); status != EXIT_OK) return status;
    if (help) {
        std::fputs(help_text("render"), stdout);
        return EXIT_OK;
    }

    std::string io_error;
    const auto bytes = read_module_file(options.module, io_error);
    if (!bytes) return file_error(options.module, io_error, EXIT_IO);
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
    for (int ch : options.mute) song->set_muted(ch, true);
    if (!options.solo.empty()) {
        for (int ch = 0; ch < layout.channel_count; ++ch) {
            if (!is_generator(layout.types[ch])) continue;
            bool soloed = false;
            for (int s : options.solo) soloed = soloed || s == ch;
            if (!soloed) song->set_muted(ch, true);
        }
    }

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

    OutputFile out;
    if (!out.open(options.output)) return file_error(options.module, out.error(), EXIT_IO);
    WavSink wav(out, options.format, first_row);
    if (!wav.start(frames)) return file_error(options.module, out.error(), EXIT_IO);

    FanOut sinks;
    sinks.add(&wav);
    StemSink stems;
    if (!options.stems.empty()) {
        std::string error;
        if (!make_directory(options.stems, error)) return file_error(options.module, error, EXIT_IO);
        if (!stems.open(options.stems, *song, frames, first_row)) {
            return file_error(options.module, stems.error(), EXIT_IO);
        }
        song->set_tap(&stems);
        sinks.add(&stems);
    }
    StatsSink stats(options.format, first_row);
    if (options.stats) sinks.add(&stats);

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
    if (!out.commit()) return file_error(options.module, out.error(), EXIT_IO);
    if (!options.stems.empty() && !stems.commit()) return file_error(options.module, stems.error(), EXIT_IO);
    if (options.stats) stats.print(stderr, seconds, frames);
    return EXIT_OK;
}

}  // namespace zef::tool
