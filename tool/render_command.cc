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
#include "host/progress_bar.h"
#include "host/render_loop.h"
#include "host/wav_format.h"
#include "song/module_format.h"
#include "song/song.h"
#include "tool/cli.h"
#include "tool/commands.h"

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef render MODULE [-o OUT] [--format s16|f32] [--stems DIR] [--mute CH,...] "
                              "[--solo CH,...] [--rows A:B] [--stats] [--quiet] [--threads N]";

constexpr const char* HELP =
    "usage: zef render MODULE [options]\n"
    "\n"
    "Renders MODULE with the same engine as the standalone program.\n"
    "\n"
    "Options:\n"
    "  -o OUT            output file; '-' streams the WAV to standard output (for a pipe:\n"
    "                    'zef render song.zef -o - | sox -t wav - out.flac'). A file is\n"
    "                    written beside OUT and renamed over it only when complete.\n"
    "                    Default: MODULE with its extension replaced by .wav.\n"
    "  --format s16|f32  s16 (default): 16-bit PCM, byte for byte what the standalone\n"
    "                    program writes for this module. f32: 32-bit float samples,\n"
    "                    mix x master volume / 254, not clipped.\n"
    "  --stems DIR       also write DIR/NN-NAME.wav (32-bit float) for channel 0 (the mix\n"
    "                    before master volume, NAME 'master') and for every channel with a\n"
    "                    device: its buffer right after its device rendered in each row,\n"
    "                    silence in rows in which it did not render.\n"
    "  --mute CH,...     a muted channel still renders in every row in which it would\n"
    "                    render (so shared state such as the drums' noise sequence is\n"
    "                    exactly as in the full mix, and its stem is unchanged), but all its\n"
    "                    sends are dropped: nothing of it reaches any other channel.\n"
    "  --solo CH,...     mutes, as --mute does, every generator channel (drum, mono and\n"
    "                    poly synth) that is not listed; only generator channels may be\n"
    "                    listed. Effects are not muted: they keep processing whatever still\n"
    "                    reaches them, so a soloed drum is heard through its effects.\n"
    "                    --mute and --solo may be combined: the muted set is the union.\n"
    "  --rows A:B        write only song rows A to B-1 (0-based, B at most the song's row\n"
    "                    count). Rendering starts at row 0 so that every device's state is\n"
    "                    right and stops after row B-1; the rows before A are rendered but\n"
    "                    not written. ':B' is 0:B, 'A:' runs to the end of the song.\n"
    "  --stats           at the end, print on standard error: render time, audio length,\n"
    "                    realtime factor, peak and RMS of the written samples (in dBFS),\n"
    "                    and the count of samples that clipped in the 16-bit conversion.\n"
    "  --quiet           no progress bar (it is drawn on standard error, and only when\n"
    "                    standard error is a terminal).\n"
    "  --threads N       render on N threads (default: one per core); the output is the\n"
    "                    same byte for byte for every N.\n"
    "\n"
    "Channels are numbered from 0 as in 'zef info'.\n"
    "Exit status: 0 success, 1 input/output failure, 2 usage error or invalid module.\n";

enum class SampleFormat { PCM16, FLOAT32 };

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

// The main output: 16-bit or float samples of the rows in range.
class WavSink : public RowSink {
public:
    WavSink(OutputFile& out, SampleFormat format, int64_t first_row)
        : out_(out),
          format_(format),
          first_row_(first_row),
          samples_(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES)),
          pcm_(samples_.size()) {}

    bool start(uint64_t frames) {
        if (format_ == SampleFormat::PCM16) {
            return out_.write(pcm16_header(static_cast<uint32_t>(4 * frames)).data(), PCM16_HEADER_SIZE);
        }
        return out_.write(float_header(static_cast<uint32_t>(frames)).data(), FLOAT_HEADER_SIZE);
    }

    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override {
        if (row_index < first_row_) return true;
        const int count = 2 * frames;
        if (format_ == SampleFormat::PCM16) {
            convert_to_pcm16(mix, pcm_.data(), count, master_volume);
            return out_.write(pcm_.data(), 2 * static_cast<size_t>(count));
        }
        convert_to_float(mix, samples_.data(), count, master_volume);
        return out_.write(samples_.data(), 4 * static_cast<size_t>(count));
    }

private:
    OutputFile& out_;
    SampleFormat format_;
    int64_t first_row_;
    std::vector<float> samples_;
    std::vector<int16_t> pcm_;
};

// Peak, RMS and clipping of what the output holds, after master volume:
// for s16 the 16-bit samples as written (full scale 32768), for f32 the
// float samples (full scale 1.0). Clipped counts the samples whose 16-bit
// conversion saturated (or was not a number), whichever the format.
class StatsSink : public RowSink {
public:
    StatsSink(SampleFormat format, int64_t first_row)
        : format_(format), first_row_(first_row), pcm_(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES)) {}

    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override {
        if (row_index < first_row_) return true;
        const int count = 2 * frames;
        convert_to_pcm16(mix, pcm_.data(), count, master_volume);
        const double volume = master_volume;
        for (int i = 0; i < count; ++i) {
            const double product = volume * static_cast<double>(mix[i]) * 127.0;  // as convert_to_pcm16
            const double truncated = std::trunc(product);
            if (!(truncated <= 32767.0 && truncated >= -32768.0)) ++clipped_;
            const double v = format_ == SampleFormat::PCM16 ? pcm_[i] / 32768.0
                                                             : static_cast<double>(mix[i]) * volume / 254.0;
            if (v != v) {
                peak_ = INFINITY;
                continue;
            }
            peak_ = std::max(peak_, std::fabs(v));
            sum_squares_ += v * v;
        }
        samples_ += static_cast<uint64_t>(count);
        return true;
    }

    void print(double seconds, uint64_t frames) const {
        const double audio_seconds = static_cast<double>(frames) / 44100.0;
        const double rms = samples_ > 0 ? std::sqrt(sum_squares_ / static_cast<double>(samples_)) : 0.0;
        auto dbfs = [](double v) { return v > 0.0 ? 20.0 * std::log10(v) : -INFINITY; };
        std::fprintf(stderr, "render time:    %.3f s\n", seconds);
        std::fprintf(stderr, "audio:          %.3f s\n", audio_seconds);
        if (seconds > 0.0) std::fprintf(stderr, "realtime:       %.1fx\n", audio_seconds / seconds);
        std::fprintf(stderr, "peak:           %.6f (%.2f dBFS)\n", peak_, dbfs(peak_));
        std::fprintf(stderr, "rms:            %.6f (%.2f dBFS)\n", rms, dbfs(rms));
        std::fprintf(stderr, "clipped:        %llu of %llu samples\n", static_cast<unsigned long long>(clipped_),
                     static_cast<unsigned long long>(samples_));
    }

private:
    SampleFormat format_;
    int64_t first_row_;
    std::vector<int16_t> pcm_;
    double peak_ = 0.0;
    double sum_squares_ = 0.0;
    uint64_t samples_ = 0;
    uint64_t clipped_ = 0;
};

// A directory this command made, removed again (when still empty) unless
// the command succeeded.
struct CreatedDirectory {
    std::string path;
    CreatedDirectory() = default;
    CreatedDirectory(const CreatedDirectory&) = delete;
    CreatedDirectory& operator=(const CreatedDirectory&) = delete;
    ~CreatedDirectory() {
        if (!path.empty()) ::rmdir(path.c_str());
    }
};

// The file name of a channel's stem ("03-poly-synth.wav"; -1 for the master).
std::string stem_name(int channel, const char* name) {
    char file[64];
    std::snprintf(file, sizeof file, "%02d-%s.wav", channel < 0 ? 0 : channel, name);
    return file;
}

// Every stem's file name, the master's first.
std::vector<std::string> stem_names(const Song& song) {
    std::vector<std::string> names = {stem_name(-1, "master")};
    for (int ch = 0; ch < song.layout().channel_count; ++ch) {
        if (song.has_device(ch)) names.push_back(stem_name(ch, channel_type_name(song.layout().types[ch])));
    }
    return names;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One float WAV per channel: its buffer right after its device rendered.
class StemSink : public RowSink, public MixTap {
public:
    struct Stem {
        int channel;  // -1: the master mix
        std::unique_ptr<OutputFile> out;
        std::vector<float> row;
        bool rendered = false;
    };

    bool open(const std::string& directory, const Song& song, uint64_t frames, int64_t first_row) {
        first_row_ = first_row;
        slot_.assign(song.layout().channel_count, -1);
        add(directory, -1, "master", frames);
        for (int ch = 0; ch < song.layout().channel_count; ++ch) {
            if (!song.has_device(ch)) continue;
            slot_[ch] = static_cast<int>(stems_.size());
            add(directory, ch, channel_type_name(song.layout().types[ch]), frames);
        }
        for (const Stem& stem : stems_) {
            if (!stem.out->error().empty()) {
                error_ = stem.out->error();
                return false;
            }
        }
        return true;
    }

    void channel_rendered(int channel, const float* buffer, int frames) override {
        const int slot = slot_[channel];
        if (slot < 0) return;
        std::copy_n(buffer, 2 * frames, stems_[slot].row.data());
        stems_[slot].rendered = true;
    }

    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t) override {
        const bool write = row_index >= first_row_;
        for (Stem& stem : stems_) {
            const float* samples = stem.channel < 0 ? mix : stem.row.data();
            if (stem.channel >= 0 && !stem.rendered) {
                std::fill_n(stem.row.data(), 2 * frames, 0.0f);
            }
            stem.rendered = false;
            if (write && !stem.out->write(samples, 8 * static_cast<size_t>(frames))) {
                error_ = stem.out->error();
                return false;
            }
        }
        return true;
    }

    void add_to(OutputGroup& group) {
        for (Stem& stem : stems_) group.add(*stem.out);
    }
    const std::string& error() const { return error_; }

private:
    void add(const std::string& directory, int channel, const char* name, uint64_t frames) {
        Stem stem;
        stem.channel = channel;
        stem.out = std::make_unique<OutputFile>();
        stem.row.assign(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES), 0.0f);
        if (stem.out->open(directory + "/" + stem_name(channel, name))) {
            stem.out->write(float_header(static_cast<uint32_t>(frames)).data(), FLOAT_HEADER_SIZE);
        }
        stems_.push_back(std::move(stem));
    }

    std::vector<Stem> stems_;
    std::vector<int> slot_;
    int64_t first_row_ = 0;
    std::string error_;
};

class FanOut : public RowSink {
public:
    void add(RowSink* sink) { sinks_.push_back(sink); }
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override {
        for (RowSink* sink : sinks_) {
            if (!sink->row(row_index, mix, frames, master_volume)) return false;
        }
        return true;
    }

private:
    std::vector<RowSink*> sinks_;
};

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

}  // namespace

int run_render(const Arguments& args) {
    RenderOptions options;
    bool help = false;
    if (const int status = parse_options(args, options, help); status != EXIT_OK) return status;
    if (help) {
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }

    std::string io_error;
    int read_status = EXIT_IO;
    const auto bytes = read_module_file(options.module, io_error, read_status);
    if (!bytes) return file_error(options.module, io_error, read_status);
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
    for (int ch : options.mute) song->mixer().set_muted(ch, true);
    if (!options.solo.empty()) {
        for (int ch = 0; ch < layout.channel_count; ++ch) {
            if (!is_generator(layout.types[ch])) continue;
            bool soloed = false;
            for (int s : options.solo) soloed = soloed || s == ch;
            if (!soloed) song->mixer().set_muted(ch, true);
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

    // Declared first so that it goes last, after the outputs in it.
    CreatedDirectory created;
    if (!options.stems.empty()) {
        std::string error;
        bool made = false;
        if (!make_directory(options.stems, made, error)) return file_error(options.module, error, EXIT_IO);
        if (made) created.path = options.stems;
        for (const std::string& name : stem_names(*song)) {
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
        song->mixer().set_tap(&stems);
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
    // All or nothing: the main output and every stem.
    if (!outputs.commit()) return file_error(options.module, outputs.error(), EXIT_IO);
    created.path.clear();
    if (options.stats) stats.print(seconds, frames);
    return EXIT_OK;
}

}  // namespace zef::tool
