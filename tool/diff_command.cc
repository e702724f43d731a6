// zef diff: what changed between two versions of a song, in the song and in
// the sound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool/audio_output.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"
#include "tool/terminal.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// Compares two songs, reports the differences as text or JSON, and gives the answer in the exit
// status. run_diff reads both songs, has zef_diff make the report, and prints it before playback
// starts. With --stems, StemCompare renders both songs on two threads that meet at every row, and
// stems_report adds the frames between which each channel differs. With --play, render_window cuts
// the stretch around the first change out of both versions and play_versions plays them in turn. A
// comparison that fails returns EXIT_USAGE, because 1 already means that the songs differ.
constexpr const char* USAGE =
    "zef diff A B [--json] [--song-only] [--stems] [--play [--device DEV]] (see --help)";

// Filled by parse_options, with a and b in the order given. device is used only when play is set.
struct DiffOptions {
    std::string a;
    std::string b;
    std::string device = "default";
    bool json = false;
    bool song_only = false;
    bool stems = false;
    bool play = false;
};

// --stems: both songs render whole, each on a thread of its own, in step
// row by row; after every row each channel's buffer of the one is compared
// with the other's, frame by frame. What a channel sends on is its stem, so
// this is where each channel starts and stops sounding different.
class StemCompare {
public:
    // Only channels that both songs have are compared: with 4 and 6 channels, 0 to 3. The buffers
    // are sized once for the longest row, 2 x 88200 floats or 705600 bytes per channel and side,
    // so the channel callback copies without allocating. A first_ or last_ of -1 means that no
    // difference was found.
    StemCompare(int channels_a, int channels_b)
        : channels_(std::min(channels_a, channels_b)), first_(static_cast<size_t>(channels_), -1),
          last_(static_cast<size_t>(channels_), -1) {
        for (Side& side : sides_) {
            side.buffers.assign(static_cast<size_t>(channels_), std::vector<float>(2 * MAX_ROW_FRAMES, 0.0f));
            side.rendered.assign(static_cast<size_t>(channels_), 0);
        }
    }

    // Renders both; false with `error` when one could not.
    bool run(const SongInput& a, const SongInput& b, std::string& error) {
        const SongInput* inputs[2] = {&a, &b};
        std::string errors[2];
        // Runs once for each side, 1 on a new thread and 0 on the calling one. Each run writes
        // only its own entry of errors, and these are read after join(), so they need no lock.
        auto render = [&](int which) {
            Context context{this, which};
            char text[512] = "";
            const SongInput& input = *inputs[which];
            if (zef_render_rows(input.module.data(), input.module.size(), nullptr, 0, -1, 1, &Context::row,
                                &Context::channel, &context, text, sizeof text) < 0) {
                errors[which] = text;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Set after a failed render too: the other side may be waiting in row_done for a row
            // that will not come, and done is what releases it.
            sides_[which].done = true;
            changed_.notify_all();
        };
        std::thread other(render, 1);
        render(0);
        other.join();
        // When both renders failed, the error of a is the one reported.
        error = !errors[0].empty() ? errors[0] : errors[1];
        return error.empty();
    }

    int channels() const { return channels_; }
    long long first(int channel) const { return first_[static_cast<size_t>(channel)]; }
    long long last(int channel) const { return last_[static_cast<size_t>(channel)]; }

private:
    static constexpr size_t MAX_ROW_FRAMES = 88200;  // the longest row there is

    // What one render has produced for its current row. Its own thread fills buffers and rendered
    // without the lock; side 0 reads those of side 1 only while side 1 is held in row_done.
    struct Side {
        std::vector<std::vector<float>> buffers;  // by channel, the row just rendered
        std::vector<char> rendered;
        int frames = 0;
        long long frame = 0;  // the row's first frame
        int row = -1;         // the last row handed on
        bool done = false;
    };
    struct Context {
        StemCompare* compare;
        int side;
        static int row(void* user, int row, const float*, int frames, int) {
            auto* context = static_cast<Context*>(user);
            context->compare->row_done(context->side, row, frames);
            return 0;
        }
        static void channel(void* user, int channel, const float* buffer, int frames) {
            auto* context = static_cast<Context*>(user);
            Side& side = context->compare->sides_[context->side];
            // A channel that only the song with more channels has; no buffer exists for it.
            if (channel >= context->compare->channels_) return;
            // Copied because the comparison comes later, in row_done, once both sides have the
            // row. Each frame is two floats.
            std::memcpy(side.buffers[static_cast<size_t>(channel)].data(), buffer, 2 * sizeof(float) * frames);
            side.rendered[static_cast<size_t>(channel)] = 1;
        }
    };

    // The row's barrier: the first side to finish a row waits for the
    // other; side 0 compares; side 1 waits until it has.
    void row_done(int which, int row, int frames) {
        std::unique_lock<std::mutex> lock(mutex_);
        Side& mine = sides_[which];
        Side& theirs = sides_[1 - which];
        mine.frames = frames;
        mine.row = row;
        changed_.notify_all();
        // Waits for done as well, since the other song may be shorter. If side 0 has rows 0 to 9
        // and side 1 rows 0 to 7, side 1 stays at row 7 and side 0 goes through rows 8 and 9
        // alone.
        changed_.wait(lock, [&] { return theirs.row >= row || theirs.done; });
        if (which == 0) {
            // If the other side ended on an earlier row, its buffers hold that old row; nullptr
            // keeps them out of the comparison.
            compare_row(mine, theirs.row == row ? &theirs : nullptr);
            compared_ = row;
            changed_.notify_all();
        } else {
            // Side 1 must not return before the comparison is over, or its next row would
            // overwrite the buffers that side 0 is reading.
            changed_.wait(lock, [&] { return compared_ >= row || theirs.done; });
            // Side 0 has ended, so side 1 compares the row itself, against nothing. The test of
            // compared_ leaves out a row that side 0 did compare before it ended.
            if (theirs.done && compared_ < row) compare_row(mine, nullptr);
        }
        // Moved on only after the comparison, which takes frame as the start of the current row.
        mine.frame += frames;
        // The buffers keep their old samples, so the marks must be cleared for a channel that does
        // not render in the next row to count as silent.
        std::fill(mine.rendered.begin(), mine.rendered.end(), 0);
    }

    // Channels that did not render in the row are silent in it; a row that
    // only one side has differs wherever it is not silent.
    void compare_row(const Side& a, const Side* b) {
        for (int c = 0; c < channels_; ++c) {
            const size_t ch = static_cast<size_t>(c);
            // The longer row sets the count: with 1000 and 1200 frames, frames 1000 to 1199 exist
            // on one side only and are treated as missing below.
            const int frames = b == nullptr ? a.frames : std::max(a.frames, b->frames);
            for (int f = 0; f < frames; ++f) {
                float x[2] = {0.0f, 0.0f};
                float y[2] = {0.0f, 0.0f};
                if (a.rendered[ch] && f < a.frames) std::memcpy(x, &a.buffers[ch][2 * static_cast<size_t>(f)], sizeof x);
                if (b != nullptr && b->rendered[ch] && f < b->frames) {
                    std::memcpy(y, &b->buffers[ch][2 * static_cast<size_t>(f)], sizeof y);
                }
                const bool missing = b == nullptr || f >= a.frames || f >= b->frames;
                // Compares the bits of both floats, not their values, so 0.0 and -0.0 count as
                // different.
                if (!missing && std::memcmp(x, y, sizeof x) == 0) continue;
                if (missing && x[0] == 0.0f && x[1] == 0.0f && y[0] == 0.0f && y[1] == 0.0f) continue;
                // Positions are those of side a. They follow the first song, or the second where
                // it plays on alone.
                const long long frame = a.frame + f;
                if (first_[ch] < 0) first_[ch] = frame;
                last_[ch] = frame;
            }
        }
    }

    int channels_;
    Side sides_[2];
    std::vector<long long> first_;
    std::vector<long long> last_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // The last row compared, -1 before the first. Guarded by mutex_, as are row, frames and done
    // of each side.
    int compared_ = -1;
};

std::string stems_report(const StemCompare& compare, const SongInput& b, bool json) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < b.names.size()) {
        const size_t end = b.names.find('\n', start);
        names.push_back(b.names.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    auto name = [&](int c) {
        // The names come from the second song. An entry names a channel only when another entry
        // follows it: with three entries, channels 0 and 1 get names and channel 2 is shown as
        // "channel 2".
        return static_cast<size_t>(c) + 1 < names.size() ? names[static_cast<size_t>(c)] : "channel " + std::to_string(c);
    };
    auto seconds = [](long long frame) {
        char text[32];
        // Minutes, then seconds with milliseconds, at 44100 frames a second: frame 2866500 is 65
        // seconds in and gives "01:05.000".
        std::snprintf(text, sizeof text, "%02lld:%06.3f", frame / 44100 / 60, static_cast<double>(frame % (44100LL * 60)) / 44100.0);
        return std::string(text);
    };
    // The JSON form is a fragment, not a document: it opens with a comma because run_diff puts it
    // after the last member of the report's object.
    std::string text = json ? ",\n  \"channels\": [" : "by channel (each channel's own output):\n";
    bool any = false;
    for (int c = 0; c < compare.channels(); ++c) {
        if (compare.first(c) < 0) continue;
        if (json) {
            text += std::string(any ? ", " : "") + "{\"channel\": " + std::to_string(c) + ", \"first_frame\": " +
                    std::to_string(compare.first(c)) + ", \"last_frame\": " + std::to_string(compare.last(c)) + "}";
        } else {
            char line[256];
            std::snprintf(line, sizeof line, "  %3d %-14s differs from %s (frame %lld) to %s (frame %lld)\n", c,
                          printable(name(c)).substr(0, 14).c_str(), seconds(compare.first(c)).c_str(), compare.first(c),
                          seconds(compare.last(c)).c_str(), compare.last(c));
            text += line;
        }
        any = true;
    }
    if (!json && !any) text += "  no channel's output differs\n";
    return text + (json ? "]" : "");
}

struct SongCloser {
    void operator()(zef_song* song) const { zef_song_close(song); }
};
using SongHandle = std::unique_ptr<zef_song, SongCloser>;

// The rows that --play plays: from a bar before the bar of the first row at
// which the two can differ, four bars on (fewer at the end of the song).
struct Window {
    int first = 0;
    int end = 0;
};

// Counts four beats to a bar, so 4 rows per beat give 16 rows. The row is clamped into the song
// before the tempo is asked for, and the result is at least 1 because the loops in render_window
// advance by it and would otherwise not end.
int bar_rows(const zef_song* song, int row) {
    int bpm = 0;
    int rows_per_beat = 0;
    zef_song_tempo(song, std::max(0, std::min(row, zef_song_rows(song) - 1)), &bpm, &rows_per_beat);
    return std::max(1, 4 * rows_per_beat);
}

// Both versions' samples over the window, as `zef render --rows` writes them.
bool render_window(const SongInput& a, const SongInput& b, Window& window, std::vector<int16_t> samples[2],
                   std::string& error) {
    char text[512] = "";
    SongHandle song_a(zef_song_open(a.module.data(), a.module.size(), text, sizeof text));
    if (!song_a) {
        error = text;
        return false;
    }
    zef_song_set_threads(song_a.get(), static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u)));
    int changed = 0;
    {
        // Serves only to find the first changed row and is closed at the end of this block. The
        // song that gets rendered is a second successor, made after song_a has moved to the start
        // of the window.
        SongHandle probe(zef_song_successor(song_a.get(), b.module.data(), b.module.size(), text, sizeof text));
        if (!probe) {
            error = text;
            return false;
        }
        changed = zef_song_first_changed_row(probe.get());
    }
    const int rows = zef_song_rows(song_a.get());
    int bar = 0;
    int previous = 0;
    // Walks bar by bar to the bar that holds the changed row and remembers the one before. With
    // 16-row bars and a change at row 40, bar ends at 32 and previous at 16. A change in the first
    // bar leaves both at 0. The length is asked for at each bar, since the tempo may change.
    while (bar + bar_rows(song_a.get(), bar) <= changed && bar + bar_rows(song_a.get(), bar) < rows) {
        previous = bar;
        bar += bar_rows(song_a.get(), bar);
    }
    window.first = previous;
    window.end = window.first;
    // Five bars: the one before the change and four from there on. Continuing the example, rows 16
    // to 95, with end at 96, or less where the first song ends sooner.
    for (int k = 0; k < 5 && window.end < rows; ++k) window.end += bar_rows(song_a.get(), window.end);
    window.end = std::min(window.end, rows);
    if (zef_song_seek_row(song_a.get(), window.first) != 0) {
        error = "cannot seek to row " + std::to_string(window.first);
        return false;
    }
    SongHandle song_b(zef_song_successor(song_a.get(), b.module.data(), b.module.size(), text, sizeof text));
    if (!song_b || zef_song_seek_row(song_b.get(), window.first) != 0) {
        error = song_b ? "cannot seek to row " + std::to_string(window.first) : std::string(text);
        return false;
    }
    zef_song* songs[2] = {song_a.get(), song_b.get()};
    for (int side = 0; side < 2; ++side) {
        const long long first = zef_song_row_frame(songs[side], window.first);
        // The window is counted in rows of the first song, so the second may end inside it; its
        // total length then takes the place of a row it does not have. The two sample counts can
        // differ.
        const long long end = window.end < zef_song_rows(songs[side]) ? zef_song_row_frame(songs[side], window.end)
                                                                       : zef_song_frames(songs[side]);
        samples[side].resize(static_cast<size_t>(2 * std::max(0LL, end - first)));
        const size_t got = zef_song_render_s16(songs[side], samples[side].data(), samples[side].size() / 2);
        // Keeps only the frames that were really rendered, two samples each.
        samples[side].resize(2 * got);
    }
    return true;
}

// A and B in turn around the first difference: without a terminal each
// once, A first; on a terminal looped, switching at a key at the same place.
int play_versions(const DiffOptions& options, const SongInput& a, const SongInput& b) {
    if (!audio_available()) return usage_error("--play: this build has no audio output (ALSA)", USAGE);
    Window window;
    std::vector<int16_t> samples[2];
    std::string error;
    if (!render_window(a, b, window, samples, error)) return usage_error(error, nullptr);
    std::unique_ptr<AudioOutput> output = open_audio_output(options.device, 40000, error);
    if (!output) return usage_error("--play: " + error, nullptr);
    // Stays false: write() takes a stop flag, but quitting is handled here by the keys read
    // between blocks.
    const std::atomic<bool> stop{false};
    constexpr size_t BLOCK = 1024;  // frames between looks at the keyboard
    Terminal terminal;
    // The terminal is entered only when both input and output are one. Otherwise, or when entering
    // fails, the versions are played once each.
    const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) && terminal.enter();
    if (!interactive) {
        for (int side = 0; side < 2; ++side) {
            if (!output->write(samples[side].data(), samples[side].size() / 2, stop, error)) {
                return usage_error("--play: " + error, nullptr);
            }
        }
        output->finish();
        std::printf("played rows %d-%d of %s, then of %s\n", window.first, window.end - 1, options.a.c_str(),
                    options.b.c_str());
        return EXIT_OK;
    }
    const char* names[2] = {options.a.c_str(), options.b.c_str()};
    int side = 0;
    size_t frame = 0;
    bool quit = false;
    while (!quit) {
        const size_t frames = samples[side].size() / 2;
        // The loop point: at the end of this version's samples, playback starts over from the
        // beginning of the window.
        if (frame >= frames) frame = 0;
        terminal.draw(printable("zef diff --play: rows " + std::to_string(window.first) + "-" +
                                    std::to_string(window.end - 1) + ", looped",
                                static_cast<size_t>(terminal.columns())) +
                      "\n" + printable(std::string("now: ") + (side == 0 ? "A  " : "B  ") + names[side],
                                        static_cast<size_t>(terminal.columns())) +
                      "\nspace: switch between A and B   q: quit\n");
        const size_t count = std::min(BLOCK, frames - frame);
        if (count > 0 && !output->write(samples[side].data() + 2 * frame, count, stop, error)) {
            // Left before the error is printed, so that the message does not go to a terminal
            // still in use for drawing.
            terminal.leave();
            return usage_error("--play: " + error, nullptr);
        }
        frame += count;
        const std::string keys = terminal.read_keys();
        size_t at = 0;
        // Handles every key that came in during the block, so two presses of the switch key bring
        // back the same version.
        while (at < keys.size()) {
            const Key key = next_key(keys, at);
            if (key == Key::QUIT) quit = true;
            if (key == Key::PAUSE) {
                side = 1 - side;
                output->discard();
                // Keeps the place within the window when switching. If the other version is
                // shorter, say 80000 frames with frame at 90000, frame becomes 80000 and the check
                // at the top of the loop wraps it to 0.
                frame = std::min(frame, samples[side].size() / 2);
            }
        }
    }
    terminal.leave();
    return EXIT_OK;
}

int parse_options(const Arguments& args, DiffOptions& options, bool& help) {
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Returns at once, so help is given without two files and whatever options follow it.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return EXIT_OK;
        }
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--song-only") {
            options.song_only = true;
        } else if (arg == "--play") {
            options.play = true;
        } else if (arg == "--stems") {
            options.stems = true;
        } else if (arg == "--device") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return usage_error("'--device' takes an ALSA device name", USAGE);
            // Takes the next argument as it is, even one that starts with a dash, and skips it in
            // the loop.
            options.device = args[++i];
        } else if (arg.starts_with("-") && arg != "-") {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return usage_error("give two songs to compare", USAGE);
    if (options.stems && options.song_only) return usage_error("'--stems' compares the sound, '--song-only' not", USAGE);
    if (options.play && (options.json || options.song_only)) {
        return usage_error("'--play' goes with neither '--json' nor '--song-only'", USAGE);
    }
    options.a = files[0];
    options.b = files[1];
    return EXIT_OK;
}

}  // namespace

// Exit status as cmp and diff give it: 0 the renders are identical, 1 they
// differ, 2 an error (an unreadable file too: the answer is unknown).
int run_diff(const Arguments& args) {
    DiffOptions options;
    bool help = false;
    if (const int status = parse_options(args, options, help); status != EXIT_OK) return status;
    if (help) return print_text(help_text("diff"));

    SongInput a;
    SongInput b;
    // The status of the read is replaced: an unreadable file would otherwise give 1, which here
    // means that the songs differ.
    if (read_song_input(options.a, a) != EXIT_OK) return EXIT_USAGE;
    if (read_song_input(options.b, b) != EXIT_OK) return EXIT_USAGE;

    const int flags = (options.json ? ZEF_DIFF_JSON : 0) | (options.song_only ? ZEF_DIFF_NO_SOUND : 0);
    int differs = 1;
    char error[512] = "";
    // Names are passed only for a song read from source; for a module the argument is null. The
    // returned text belongs to the caller and is released with zef_free once copied.
    char* report = zef_diff(a.module.data(), a.module.size(), a.source ? a.names.c_str() : nullptr, b.module.data(),
                            b.module.size(), b.source ? b.names.c_str() : nullptr, flags, &differs, error,
                            sizeof error);
    if (report == nullptr) return usage_error(error, nullptr);
    std::string text;
    if (!options.json) text = "--- " + options.a + "\n+++ " + options.b + "\n";
    text += report;
    zef_free(report);
    if (!options.json && a.source && b.source && a.module == b.module) {
        text += "(the two sources compile to the same module)\n";
    }
    // Identical modules have no differing channels to look for, so both renders are skipped and no
    // channel section is added.
    if (options.stems && a.module != b.module) {
        int channels_a = 0;
        int channels_b = 0;
        // Each song is opened just to learn its channel count, which StemCompare needs to size its
        // buffers.
        for (const auto* input : {&a, &b}) {
            SongHandle song(zef_song_open(input->module.data(), input->module.size(), error, sizeof error));
            if (!song) return usage_error(error, nullptr);
            (input == &a ? channels_a : channels_b) = zef_song_channels(song.get());
        }
        StemCompare compare(channels_a, channels_b);
        std::string failure;
        if (!compare.run(a, b, failure)) return usage_error(failure, nullptr);
        if (options.json) {
            // Into the report's object, before its closing brace.
            const size_t end = text.rfind('}');
            // One place before the brace, so the character ahead of it, such as a line break,
            // stays between the new list and the brace.
            text.insert(end == std::string::npos ? text.size() : end - 1, stems_report(compare, b, true));
        } else {
            text += stems_report(compare, b, false);
        }
    }
    // A failed print also returns 2, because the EXIT_IO from print_text would read as an answer.
    if (print_text(text.c_str()) != EXIT_OK) return EXIT_USAGE;
    if (options.play) {
        if (differs == 0) {
            std::fprintf(stderr, "zef: --play: the renders are identical; nothing to play\n");
        } else if (const int status = play_versions(options, a, b); status != EXIT_OK) {
            return status;
        }
    }
    // EXIT_IO stands here for its value 1, "they differ", not for a failure.
    return differs == 0 ? EXIT_OK : EXIT_IO;
}

}  // namespace zef::tool
