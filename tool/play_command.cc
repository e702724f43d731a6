// zef play and zef watch: a module or a song source through the audio
// output, with a terminal interface, and rebuilt on every save.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tool/audio_output.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/file_watcher.h"
#include "tool/help.h"
#include "tool/midi_input.h"
#include "tool/player.h"
#include "tool/recording.h"
#include "tool/song_options.h"
#include "tool/terminal.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// Plays a song and swaps in a rebuilt version when its file is saved. run_play and run_watch parse
// the same options and call play(), whose loop waits for signals, the player's end, the watched
// folder, finished rebuilds and keys. build() makes a module from either kind of file; Rebuilder
// runs it on a second thread, and play() gives the result to Player::replace. Screen keeps what
// the interface remembers between redraws, and render_screen makes text from it and a
// PlayerStatus. A recorded take is written into the source, which leads to a rebuild as a save
// does.
constexpr const char* PLAY_USAGE = "zef play FILE [--rows A:B] [--loop[=N]] [--mute CH,...] [--solo CH,...] "
                                   "[--threads N] [--device NAME] [--watch] [--midi [PORT]] [--midi-map MAP]";
constexpr const char* WATCH_USAGE = "zef watch SONG.zefs [options of zef play]";

struct PlayOptions {
    std::string file;
    std::string device = "default";
    SongChoice choice;  // --mute, --solo, --rows
    bool loop = false;
    // Stays 0 for a plain --loop, which names no number of passes.
    long passes = 0;
    // 0 leaves the number to play(), which then asks for the machine's cores.
    int threads = 0;
    bool watch = false;
    bool midi = false;
    std::string midi_port;  // empty: none connected, for other programs to connect
    std::string midi_map;
};

bool is_song_file(const std::string& arg) {
    const auto ends = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return arg.size() >= n && arg.compare(arg.size() - n, n, tail) == 0;
    };
    return ends(".zef") || ends(".zefs");
}

// Fills `options` and returns a status. With --help it returns EXIT_OK at once, perhaps with no
// file set, so the caller has to look at `help` before it uses the options.
int parse_play_options(const Arguments& args, const char* usage, PlayOptions& options, bool& help) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Prints the error itself when nothing follows, so the callers only return EXIT_USAGE. On
        // success `i` is moved onto the value, and the loop does not see it again.
        auto value = [&](const char* name) -> const std::string* {
            if (i + 1 >= args.size()) {
                usage_error(std::string("option '") + name + "' needs a value", usage);
                return nullptr;
            }
            return &args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return EXIT_OK;
        } else if (const int status = parse_song_option(args, i, options.choice, usage); status >= 0) {
            if (status != EXIT_OK) return status;
        } else if (const int status = parse_threads_option(args, i, options.threads, usage); status >= 0) {
            if (status != EXIT_OK) return status;
        } else if (arg == "--device") {
            const std::string* v = value("--device");
            if (v == nullptr) return EXIT_USAGE;
            if (v->empty()) return usage_error("'--device' needs a device name", usage);
            options.device = *v;
        } else if (arg == "--loop") {
            options.loop = true;
        } else if (arg.rfind("--loop=", 0) == 0) {
            const auto n = parse_number(arg.substr(7), 1, 1000000000);
            if (!n) return usage_error("'--loop=N' takes a number of passes from 1", usage);
            options.loop = true;
            options.passes = *n;
        } else if (arg == "--watch") {
            options.watch = true;
        } else if (arg == "--midi") {
            options.midi = true;
            // The port is the next argument unless it is an option or a song.
            if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-' && !is_song_file(args[i + 1])) {
                // "--midi 24:0 a.zefs" takes 24:0 as the port, while "--midi a.zefs" leaves the
                // song to be the file. A port whose name would fail this test can be given as
                // --midi=NAME.
                options.midi_port = args[++i];
            }
        } else if (arg.rfind("--midi=", 0) == 0) {
            options.midi = true;
            options.midi_port = arg.substr(7);
        } else if (arg == "--midi-map") {
            const std::string* v = value("--midi-map");
            if (v == nullptr) return EXIT_USAGE;
            // A map asks for MIDI input by itself, without --midi. It is kept as text here because
            // the channel names it may use are known only after the song has been built.
            options.midi = true;
            options.midi_map = *v;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'", usage);
        } else if (options.file.empty()) {
            options.file = arg;
        } else {
            return usage_error("more than one file given ('" + options.file + "', '" + arg + "')", usage);
        }
    }
    if (options.file.empty()) return usage_error("no file given", usage);
    return EXIT_OK;
}

bool is_source(const std::string& path) {
    // The name must be longer than the ending, so a file called just ".zefs" is not taken as a
    // source.
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".zefs") == 0;
}

// A module ready to open: read from a module file, or compiled from source.
struct Build {
    std::vector<uint8_t> module;
    std::vector<std::string> names;  // channel names from the source
    std::string title;               // the song's name from the source
    std::vector<std::string> errors; // "FILE:LINE:COLUMN: error: ..." or "FILE: error: ..."
    // When this is not EXIT_OK, `module` is empty and `errors` holds what there is to tell the
    // user.
    int status = EXIT_OK;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines are left out: "a\n\nb" gives two entries.
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A song source compiled in memory, with its channel names and title.
Build compile(const std::string& path, const std::vector<uint8_t>& source) {
    Build result;
    const char* text = reinterpret_cast<const char*>(source.data());
    void* module = nullptr;
    size_t module_size = 0;
    std::vector<char> errors(16384, '\0');
    const int count = zef_compile(text, source.size(), &module, &module_size, errors.data(), errors.size());
    if (count != 0) {
        // The library's lines do not carry the file's name, so it is put in front to give the form
        // that Build::errors describes.
        for (const std::string& line : split_lines(errors.data())) result.errors.push_back(path + ":" + line);
        result.status = EXIT_USAGE;
        return result;
    }
    // Copied into the vector so that the library's buffer can be released right away.
    result.module.assign(static_cast<uint8_t*>(module), static_cast<uint8_t*>(module) + module_size);
    zef_free(module);
    if (char* names = zef_source_names(text, source.size())) {
        // A name a line, the song's last; that one is empty without a
        // `song` line.
        std::string lines = names;
        zef_free(names);
        // Only one newline is taken off. "lead\nbass\nTune\n" splits at its last newline into two
        // names and the title Tune; "lead\nbass\n\n" keeps a newline at the end, which gives an
        // empty title and the same two names.
        if (!lines.empty() && lines.back() == '\n') lines.pop_back();
        const size_t last = lines.rfind('\n');
        result.title = last == std::string::npos ? lines : lines.substr(last + 1);
        if (last != std::string::npos) result.names = split_lines(lines.substr(0, last));
    }
    return result;
}

// A rebuild after a save reads only a regular file, without waiting on it.
Build build(const std::string& path, bool rebuild = false) {
    Build result;
    std::string io_error;
    int read_status = EXIT_IO;
    // The first build uses the readers shared with other commands; a rebuild uses read_saved_file,
    // since whatever has been put in the file's place meanwhile must not block the thread.
    if (rebuild) {
        const bool source = is_source(path);
        // Shifting by 20 turns bytes into MiB: 67108864 becomes 64.
        const std::string too_long = source ? "too long for a song source (at most " +
                                                  std::to_string(MAX_SOURCE_BYTES >> 20) + " MiB)"
                                            : "too long for a module (the largest has " +
                                                  std::to_string(MAX_MODULE_BYTES) + " bytes)";
        auto bytes = read_saved_file(path, source ? MAX_SOURCE_BYTES : MAX_MODULE_BYTES, too_long, io_error);
        if (!bytes) {
            // A file that cannot be read gives a Build with an error, like a source that does not
            // compile, so play() treats both alike and the old version plays on.
            result.errors.push_back("zef: " + path + ": error: " + io_error);
            result.status = EXIT_IO;
            return result;
        }
        if (!source) {
            result.module = std::move(*bytes);
            return result;
        }
        return compile(path, *bytes);
    }
    if (!is_source(path)) {
        auto bytes = read_module_file(path, io_error, read_status);
        if (!bytes) {
            result.errors.push_back("zef: " + path + ": error: " + io_error);
            result.status = read_status;
        } else {
            result.module = std::move(*bytes);
        }
        return result;
    }
    const auto source = read_source_file(path, io_error, read_status);
    if (!source) {
        result.errors.push_back("zef: " + path + ": error: " + io_error);
        result.status = read_status;
        return result;
    }
    return compile(path, *source);
}

// Rebuilds the watched file on a thread of its own, so that nothing a
// rebuild does (a FIFO renamed over the file, a source that takes long to
// compile) holds up the thread that reads keys and signals. The newest
// save is built; its result waits behind a descriptor for that thread.
class Rebuilder {
public:
    // `saved` travels with the build so that the time from the save to the switch can be told in
    // the end.
    struct Result {
        Build built;
        std::chrono::steady_clock::time_point saved;
    };

    explicit Rebuilder(std::string path) : shared_(std::make_shared<Shared>()) {
        shared_->path = std::move(path);
        // A failure here does not throw; it leaves a negative descriptor, which ok() reports and
        // which the caller has to check before the first save.
        shared_->ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    // A rebuild still running is left to end on its own: its state is its
    // own, and it hands nothing on.
    ~Rebuilder() {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->stop = true;
        }
        shared_->wake.notify_one();
        // Detached and not joined, because a join would wait for a build that may take long or not
        // return. The thread holds its own share of `shared_`, so the state outlives this object
        // for as long as it is needed.
        if (thread_.joinable()) thread_.detach();
    }

    bool ok() const { return shared_->ready_fd >= 0; }
    int fd() const { return shared_->ready_fd; }

    void saved(std::chrono::steady_clock::time_point when) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            // A save that is still waiting is replaced. With saves 1, 2 and 3 arriving while 1 is
            // being built, 2 is dropped and 3 is built next.
            shared_->wanted = when;
        }
        shared_->wake.notify_one();
        // The thread starts with the first save, so a song that is only played has none. `wanted`
        // is set by then, and run() finds it without the notification that nobody was there to
        // receive.
        if (!thread_.joinable()) thread_ = std::thread([shared = shared_] { run(*shared); });
    }

    // Gives the finished build, or nothing. The read sets the counter back to 0 so that poll stops
    // reporting it. A result stored between that read and the lock is taken at once, and the
    // wake-up that follows then finds nothing, so the caller has to allow for an empty answer.
    std::optional<Result> take() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(shared_->ready_fd, &count, sizeof count);
        std::lock_guard<std::mutex> lock(shared_->mutex);
        std::optional<Result> result = std::move(shared_->result);
        // An optional that has been moved from still counts as holding a value, so without this
        // the next call would return a hollow result.
        shared_->result.reset();
        return result;
    }

private:
    struct Shared {
        // Runs when the last owner lets go, the Rebuilder or its thread, so the descriptor cannot
        // be closed while the other may use it.
        ~Shared() {
            if (ready_fd >= 0) close(ready_fd);
        }
        std::string path;
        int ready_fd = -1;
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        std::optional<std::chrono::steady_clock::time_point> wanted;
        std::optional<Result> result;
    };

    static void run(Shared& shared) {
        for (;;) {
            std::chrono::steady_clock::time_point when;
            {
                std::unique_lock<std::mutex> lock(shared.mutex);
                // The condition is tested before the wait as well as after each wake-up, so a save
                // or a stop that came earlier is not missed.
                shared.wake.wait(lock, [&] { return shared.stop || shared.wanted.has_value(); });
                if (shared.stop) return;
                when = *shared.wanted;
                // Cleared before the build starts: a save made during the build sets it again and
                // gets a build of its own.
                shared.wanted.reset();
            }
            // Built without the lock, so that saved(), take() and the destructor do not wait for
            // it.
            Result result{build(shared.path, true), when};
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                // Looked at again because the Rebuilder may have gone during the build. An earlier
                // result that nobody has taken is replaced by the newer one.
                if (shared.stop) return;
                shared.result = std::move(result);
            }
            // Written after the result is in place, so the thread that this wakes finds it.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(shared.ready_fd, &one, sizeof one);
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

std::string clock_text(long long frame) {
    // Hundredths of a second, multiplied before dividing so that the fraction survives. 6543 of
    // them print as 01:05.43: 6543 / 6000 is 1, 65 % 60 is 5 and 43 remain. Beyond 99 minutes the
    // first field grows wider.
    const long long centis = frame * 100 / ZEF_SAMPLE_RATE;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld.%02lld", centis / 6000, centis / 100 % 60, centis % 100);
    return text;
}

// The interface's own state: the channel under the cursor, the meters'
// fall, the errors of the last build.
struct Screen {
    std::string file;
    std::string title;
    size_t cursor = 0;  // index into the channels shown
    // The meters' levels as drawn, by channel number with the mix at 0; kept from one redraw to
    // the next so that they can fall slowly.
    std::vector<float> shown;
    std::vector<std::string> errors;
    std::string message;
    // Note mode: the two rows of letters play the channel under the cursor.
    bool notes = false;
    int base_key = 48;  // the MIDI key of `z`: C-4, heard at 130.8 Hz
    int note_rows = 4;  // how long a note sounds at most
    int last_key = -1;
    int last_channel = -1;
    std::vector<int> sounding;  // by channel: the key played last, or -1
    int frames_per_row = 0;     // at the play position
    // Recording: the take being played, and the last one written.
    bool source = false;  // the file is a song source
    bool recording = false;
    // Fixed when the recording is armed. The cursor may move during a take: notes on other
    // channels sound but are not recorded.
    int take_channel = -1;
    Take take;
    // Stays set until the take is undone or another is written, so it is the last take alone that
    // can be undone.
    std::optional<WrittenTake> written;
    int written_row = 0;
};

constexpr int NOTE_VELOCITY = 100;  // the keyboard's fixed level
constexpr int MOST_NOTE_ROWS = 64;

// A MIDI key as the song language writes it: 48 is C-4, 69 A-5.
std::string note_name(int key) {
    static constexpr const char* NAMES[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    return NAMES[key % 12] + std::to_string(key / 12);
}

// The channels with a meter: those that render (a device), in order.
std::vector<int> metered_channels(const SongInfo& info) {
    std::vector<int> channels;
    // Channel 0 is the mix, which render_screen draws on a line of its own.
    for (size_t c = 1; c < info.kinds.size(); ++c) {
        if (info.kinds[c] != "master-track" && info.kinds[c] != "unknown") channels.push_back(static_cast<int>(c));
    }
    return channels;
}

std::string meter(float peak, int width) {
    // -48 dBFS to 0 dBFS across the width.
    const double db = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -100.0;
    // Silence is set to -100 dB, as log10 of 0 has no finite value, and the clamp makes it an
    // empty bar. A peak of 0.5 is about -6 dB, so at width 48 it fills (-6 + 48) / 48 * 48 = 42
    // cells. A peak of 1.0 or more turns the last cell into "!".
    const int filled = std::clamp(static_cast<int>(std::lround((db + 48.0) / 48.0 * width)), 0, width);
    std::string bar;
    for (int i = 0; i < width; ++i) bar += i < filled ? (peak >= 1.0f && i == width - 1 ? "!" : "\u2588") : "\u00b7";
    return bar;
}

// Builds the whole screen as one text. It also changes `screen`: the cursor is brought back into
// range and the meters fall a step, so a second call for the same redraw would make them fall
// twice.
std::string render_screen(Screen& screen, const PlayerStatus& status, int columns, int lines) {
    const SongInfo& info = *status.info;
    const size_t width = static_cast<size_t>(std::max(columns, 20));
    std::vector<std::string> out;
    std::string head = "zef play  " + screen.file;
    if (!screen.title.empty()) head += "  \"" + screen.title + "\"";
    head = printable(head, width > 10 ? width - 10 : width);
    const std::string state = status.paused ? "[paused]" : "[playing]";
    // The state goes to the right edge, and is left out when the heading leaves no room for it and
    // a space.
    if (head.size() + state.size() + 1 < width) head += std::string(width - head.size() - state.size(), ' ') + state;
    out.push_back(head);

    const int bar = info.bar_of(status.heard_row);
    const int bar_row = status.heard_row - info.bar_starts[static_cast<size_t>(bar)];
    char position[160];
    std::snprintf(position, sizeof position, "  %s / %s   bar %d/%zu row %02d   song row %d/%d",
                  clock_text(status.heard_frame).c_str(), clock_text(info.frames).c_str(), bar + 1,
                  info.bar_starts.size(), bar_row, status.heard_row, info.rows);
    out.push_back(printable(position, width));
    char loop[160];
    // `loop_end` is the row after the last one. For rows 0 to 64 the last bar is therefore looked
    // up with row 63, and the max keeps an end of 0 from asking for row -1.
    std::snprintf(loop, sizeof loop, "  loop %s: bars %d-%d (rows %d-%d)   passes %ld", status.loop ? "on" : "off",
                  info.bar_of(status.loop_first) + 1, info.bar_of(std::max(status.loop_end - 1, 0)) + 1,
                  status.loop_first, status.loop_end, status.passes);
    out.push_back(printable(loop, width));
    std::string note = screen.message;
    // Only one notice fits, and later assignments win: a refused rebuild hides the one being
    // prepared, which hides the ordinary message.
    if (status.preparing) note = "rebuilt: getting the new version ready at the play position...";
    if (!status.swap_error.empty()) note = "the rebuilt song was refused: " + status.swap_error;
    out.push_back(printable("  " + note, width));
    if (screen.notes) {
        std::string line = "  NOTES  octave " + std::to_string(screen.base_key / 12) + " (z = " +
                           note_name(screen.base_key) + ")  length " + std::to_string(screen.note_rows) + " row" +
                           (screen.note_rows == 1 ? "" : "s") + "  last ";
        if (screen.last_key >= 0) {
            const size_t c = static_cast<size_t>(screen.last_channel);
            const std::string name = c < info.names.size() ? info.names[c] : "channel " + std::to_string(c);
            line += note_name(screen.last_key) + " on " + name;
        } else {
            line += "-";
        }
        if (!screen.recording && screen.written) {
            line += "  take_" + std::to_string(screen.written->number) + " at row " +
                    std::to_string(screen.written_row) + " (U undoes it)";
        }
        if (screen.recording) {
            line += "  [recording on " + screen.take.channel + ", " + std::to_string(screen.take.notes.size()) +
                    " note" + (screen.take.notes.size() == 1 ? "" : "s") + "]";
        }
        out.push_back(printable(line, width));
    } else {
        // An empty line takes the place of the note line, so the channel list does not jump when
        // note mode is switched.
        out.emplace_back();
    }

    // Channels: number, name, kind, mute/solo marks, meter.
    const std::vector<int> channels = metered_channels(info);
    // A rebuilt song may have fewer channels than the one the cursor was moved in.
    screen.cursor = std::min(screen.cursor, channels.empty() ? 0 : channels.size() - 1);
    screen.shown.resize(status.levels.size(), 0.0f);
    for (size_t c = 0; c < status.levels.size(); ++c) {
        // Peaks hold, then fall by about 10 dB a second at the redraw rate.
        screen.shown[c] = std::max(status.levels[c], screen.shown[c] * 0.89f);
    }
    // The lines that are not channels: six above the list including the mix, two for the gap and
    // the key help, up to 8 errors and the gap before them. A terminal of 24 lines without errors
    // has 24 - 9 = 15 left for channels.
    const int reserved = 6 + 2 + static_cast<int>(std::min<size_t>(screen.errors.size(), 8)) + 1;
    const int room = std::max(lines - reserved, 1);
    size_t first = 0;
    // Scrolls so that the cursor stays near the middle until the end of the list is reached. With
    // 30 channels and room for 10, a cursor at 12 starts the list at 7, and one at 28 starts it at
    // 20, not 23.
    if (channels.size() > static_cast<size_t>(room) && screen.cursor >= static_cast<size_t>(room / 2)) {
        first = std::min(screen.cursor - static_cast<size_t>(room / 2), channels.size() - static_cast<size_t>(room));
    }
    auto channel_line = [&](int c, const std::string& name, const std::string& kind, const std::string& marks,
                            bool under_cursor) {
        char text[96];
        // The fixed widths line up the meters: long names are cut at 12 bytes and kinds at 15. On
        // a narrow terminal with fewer than 4 cells left the meter is dropped.
        std::snprintf(text, sizeof text, "%c %3d %-12.12s %-15.15s %-3s ", under_cursor ? '>' : ' ', c, name.c_str(),
                      kind.c_str(), marks.c_str());
        std::string line = printable(text, width);
        const int left = static_cast<int>(width) - static_cast<int>(line.size()) - 1;
        const float level = static_cast<size_t>(c) < screen.shown.size() ? screen.shown[c] : 0.0f;
        if (left >= 4) line += meter(level, left);
        return line;
    };
    out.push_back(channel_line(0, "master", "mix", "", false));
    for (size_t k = first; k < channels.size() && k < first + static_cast<size_t>(room); ++k) {
        const int c = channels[k];
        const std::string name = info.names.empty() ? "" : info.names[static_cast<size_t>(c)];
        std::string marks;
        if (static_cast<size_t>(c) < status.soloed.size() && status.soloed[c]) marks += "S";
        if (static_cast<size_t>(c) < status.muted.size() && status.muted[c]) marks += "M";
        out.push_back(channel_line(c, name, info.kinds[static_cast<size_t>(c)], marks, k == screen.cursor));
    }
    if (!screen.errors.empty()) {
        out.emplace_back();
        for (size_t k = 0; k < screen.errors.size() && k < 8; ++k) out.push_back(printable(screen.errors[k], width));
    }
    out.emplace_back();
    out.push_back(printable(screen.notes ? "  z..m q..i notes  - = octave  [ ] length  Tab record  U undo take  "
                                           "space pause  Esc commands"
                                         : "  space pause  <- -> bar  up/down channel  m mute  s solo  [ ] loop  "
                                           "l loop on/off  k notes  q quit",
                            width));
    std::string text;
    // Cut at the terminal's height, with newlines only between lines: one after the last would
    // scroll a full screen.
    for (size_t k = 0; k < out.size() && k < static_cast<size_t>(std::max(lines, 1)); ++k) {
        if (k > 0) text += '\n';
        text += out[k];
    }
    return text;
}

// A key of note mode's rows on the channel under the cursor: the channel's
// last note ends (terminals send no releases), this one sounds for the
// length set.
void play_note(Player& player, Screen& screen, const SongInfo& info, int channel, int semitone) {
    const int key = screen.base_key + semitone;
    // The highest octave runs past the MIDI range: from 120, semitone 8 would be key 128, and the
    // press is ignored.
    if (key > 127) return;
    if (channel < 0 || static_cast<size_t>(channel) >= info.generator.size() || !info.generator[channel]) {
        screen.message = "only generators (drum, mono and poly synths) play notes";
        return;
    }
    // Channels that a rebuild has added start with -1, no note played.
    screen.sounding.resize(info.generator.size(), -1);
    int& sounding = screen.sounding[static_cast<size_t>(channel)];
    // The same key again is not ended first, only struck anew. A velocity of 0 ends a note, as it
    // does in the MIDI handler.
    if (sounding >= 0 && sounding != key) player.note(channel, sounding, 0, 0);
    // Four rows of 5000 frames last 20000. The max keeps the length above 0 when the row's length
    // is not known yet, since 0 is what the MIDI handler passes for a note that lasts until its
    // release.
    const long long frames = static_cast<long long>(screen.note_rows) * std::max(screen.frames_per_row, 1);
    if (!player.note(channel, key, NOTE_VELOCITY, frames)) {
        screen.message = "too many notes at once: this one was dropped";
        return;
    }
    // Noted only once the player has accepted the note, so a dropped one is neither shown as the
    // last nor recorded.
    sounding = key;
    screen.last_key = key;
    screen.last_channel = channel;
    if (screen.recording && channel == screen.take_channel) {
        int row = 0;
        long long offset = 0;
        int frames_per_row = 0;
        bool paused = false;
        // The row comes from the position being heard, which is what the user plays along to.
        player.heard(row, offset, frames_per_row, paused);
        // Nearer the song's end than its last row's start: the last row.
        const int at = std::min(nearest_row(row, offset, frames_per_row), std::max(info.rows - 1, 0));
        // While the song is paused the note still sounds, but the position stands still, so it is
        // not added to the take.
        if (!paused) screen.take.notes.push_back({at, key});
    }
}

// Tab in note mode: arms recording on the channel under the cursor, or ends
// the take and writes it into the source. True when the source changed.
bool toggle_recording(Screen& screen, const SongInfo& info, int channel) {
    if (!screen.recording) {
        if (!screen.source) {
            screen.message = "recording needs a song source (.zefs): " + screen.file + " is a module";
            return false;
        }
        if (channel < 0 || static_cast<size_t>(channel) >= info.generator.size() || !info.generator[channel]) {
            screen.message = "recording takes the notes of a drum, mono or poly synth: choose one with up/down";
            return false;
        }
        screen.recording = true;
        screen.take_channel = channel;
        screen.take = Take{};
        screen.take.channel = info.names.at(static_cast<size_t>(channel));
        // These values are copied when the take starts, so a change of the note length during the
        // take does not alter it.
        screen.take.note_rows = screen.note_rows;
        screen.take.song_rows = info.rows;
        screen.take.drum_sections = std::max(info.drum_sections.at(static_cast<size_t>(channel)), 0);
        // Scales the velocity from 0..127 to 0..255, with 63 added to round to the nearest: (100 *
        // 255 + 63) / 127 = 201, where plain division would give 200.
        screen.take.level = (NOTE_VELOCITY * 255 + 63) / 127;
        screen.message = "recording on " + screen.take.channel + ": play while the song plays, Tab to end the take";
        return false;
    }
    // Cleared before anything can fail, so a take that is empty or cannot be written has ended
    // too, and the next Tab starts a new one.
    screen.recording = false;
    if (screen.take.notes.empty()) {
        screen.message = "the take had no notes: nothing written";
        return false;
    }
    WrittenTake written;
    std::string error;
    if (!write_take(screen.file, screen.take, written, error)) {
        screen.message = "the take was not written: " + error;
        return false;
    }
    int first = screen.take.notes.front().row;
    // The earliest row has to be searched for: with a loop or a jump between bars, a later note
    // may lie on an earlier row.
    for (const TakeNote& n : screen.take.notes) first = std::min(first, n.row);
    screen.message = "take_" + std::to_string(written.number) + " written into " + screen.file + " at row " +
                     std::to_string(std::max(first, 0)) + " (U undoes it)";
    screen.written = std::move(written);
    screen.written_row = std::max(first, 0);
    return true;
}

bool undo_last_take(Screen& screen) {
    if (!screen.written) {
        screen.message = "no take to undo";
        return false;
    }
    std::string error;
    // When undoing fails, `written` is kept, so U can be tried again.
    if (!undo_take(*screen.written, error)) {
        screen.message = "the take was not undone: " + error;
        return false;
    }
    screen.message = "take_" + std::to_string(screen.written->number) + " undone";
    screen.written.reset();
    return true;
}

int play(const PlayOptions& options, const char* usage) {
    const std::string& file = options.file;
    std::string message;
    if (!audio_available()) {
        // Called only for the reason it leaves in `message`; audio_available() answers no more
        // than yes or no.
        open_audio_output(options.device, 0, message);
        std::fprintf(stderr, "zef: error: %s\n", message.c_str());
        return EXIT_IO;
    }
    if (const int status = refuse_output_into(file, nullptr, usage); status != EXIT_OK) return status;
    Build built = build(file);
    if (built.status != EXIT_OK) {
        for (const std::string& line : built.errors) std::fprintf(stderr, "%s\n", line.c_str());
        return built.status;
    }
    char error[512] = "";
    zef_song* song = zef_song_open(built.module.data(), built.module.size(), error, sizeof error);
    if (song == nullptr) return file_error(file, error, EXIT_USAGE);
    // Closes the song on the early ways out below, until release() hands it to the Player.
    std::unique_ptr<zef_song, void (*)(zef_song*)> owned(song, zef_song_close);

    int end_row = 0;
    if (const int status = apply_song_choice(song, options.choice, true, usage, end_row); status != EXIT_OK) {
        return status;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the number is not known, hence at least 1.
    zef_song_set_threads(song, options.threads > 0 ? options.threads : std::max(1u, cores));

    FileWatcher watcher;
    if (options.watch && !watcher.watch(file, message)) return file_error(file, message, EXIT_IO);
    // Needed without --watch too: in zef play, a take written or undone is rebuilt through it.
    Rebuilder rebuilder(file);
    if (!rebuilder.ok()) {
        std::fprintf(stderr, "zef: error: %s\n", std::strerror(errno));
        return EXIT_IO;
    }

    // 40 ms between the render and the speaker: keys act at once.
    std::unique_ptr<AudioOutput> output = open_audio_output(options.device, 40000, message);
    if (!output) {
        std::fprintf(stderr, "zef: error: %s\n", message.c_str());
        return EXIT_IO;
    }

    // Signals arrive as reads from a descriptor, on this thread only, so
    // that every way out puts the terminal back.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH}) sigaddset(&signals, s);
    // Blocked before the terminal is changed and the player started: threads begun from here on
    // inherit the mask, so none of them is interrupted by these signals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    const int done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (signal_fd < 0 || done_fd < 0) {
        std::fprintf(stderr, "zef: error: %s\n", std::strerror(errno));
        return EXIT_IO;
    }

    Terminal terminal;
    // False when there is no terminal to take over. Keys are then not read, nothing is drawn, and
    // what the screen would tell goes to standard error.
    const bool interactive = terminal.enter();
    Screen screen;
    screen.file = file;
    screen.source = is_source(file);
    screen.title = built.title;
    // The bytes of the version last handed to the player, to tell whether a save changed anything.
    std::vector<uint8_t> current = built.module;

    Player::Start start{options.choice.first_row, options.choice.end_row, options.loop, options.passes,
                        options.choice.mute, options.choice.solo};
    // The callback only wakes the loop through `done_fd`; the player itself is stopped and waited
    // for further down, on this thread.
    auto player = std::make_unique<Player>(owned.release(), built.names, *output, start, [done_fd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(done_fd, &one, sizeof one);
    });
    if (!player->run(message)) {
        terminal.leave();
        std::fprintf(stderr, "zef: error: %s\n", message.c_str());
        return EXIT_IO;
    }

    // MIDI: channel 1 plays the channel under the cursor unless mapped.
    struct Midi {
        // Atomic because this thread sets it while the MIDI thread reads it. `map` is filled
        // before the input opens and not changed afterwards, and `sustain` is used by the handler
        // alone, so neither needs a lock.
        std::atomic<int> selected{-1};
        int map[16];
        Sustain sustain;
    };
    Midi midi_state;
    std::fill(std::begin(midi_state.map), std::end(midi_state.map), -1);
    std::unique_ptr<MidiInput> midi;
    if (options.midi) {
        std::string midi_error;
        const int channels = static_cast<int>(player->info()->kinds.size());
        if (!options.midi_map.empty() &&
            !parse_midi_map(options.midi_map, built.names, channels, midi_state.map, midi_error)) {
            player->stop();
            terminal.leave();
            return usage_error(midi_error, usage);
        }
        // The handler keeps this plain pointer, so `midi` has to be reset before `player` is, as
        // it is at the end.
        Player* to = player.get();
        midi = open_midi_input(
            options.midi_port,
            [&midi_state, to](const MidiMessage& m) {
                const int mapped = midi_state.map[m.channel];
                // A mapped channel wins, and only MIDI channel 1 falls back on the cursor. With
                // the map "10=3", MIDI channel 10 plays channel 3, channel 1 the selected one, and
                // the other fourteen are ignored.
                const int channel = mapped >= 0 ? mapped : m.channel == 0 ? midi_state.selected.load() : -1;
                if (channel < 0) return;
                switch (m.kind) {
                    case MidiMessage::NOTE_ON:
                        // Forgets a release that the pedal was holding back for this key;
                        // otherwise the pedal coming up would end the new note while its key is
                        // still down.
                        midi_state.sustain.pressed(m.channel, m.key);
                        // At least 1, because a velocity of 0 would end the note.
                        to->note(channel, m.key, std::clamp(m.value, 1, 127), 0);
                        break;
                    case MidiMessage::NOTE_OFF:
                        if (midi_state.sustain.release(m.channel, m.key)) to->note(channel, m.key, 0, 0);
                        break;
                    case MidiMessage::SUSTAIN:
                        midi_state.sustain.pedal(m.channel, m.value >= 64,
                                                 [&](int key) { to->note(channel, key, 0, 0); });
                        break;
                }
            },
            midi_error);
        if (midi) {
            player->set_live(true);
            screen.message = "MIDI in on port " + midi->port();
        } else {
            // A missing sequencer or port is told but does not stop the song, whereas a malformed
            // map above ends the command.
            screen.message = "MIDI: " + midi_error + "; playing without MIDI";
            if (!interactive) std::fprintf(stderr, "zef: %s\n", screen.message.c_str());
        }
    }

    int swaps_seen = 0;
    std::string refused;  // the last refusal told
    bool quit = false;
    while (!quit) {
        // poll ignores negative descriptors. That is how the watcher without --watch and the
        // keyboard without a terminal are left out while the positions in the array stay the same.
        pollfd fds[5] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}, {watcher.fd(), POLLIN, 0},
                         {interactive ? STDIN_FILENO : -1, POLLIN, 0}, {rebuilder.fd(), POLLIN, 0}};
        // The timeout brings the loop round at least about 25 times a second, so the meters move
        // and player events are noticed without any input.
        poll(fds, 5, 40);
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // A change of the window's size needs no more than the redraw at the end of the
                // loop, which asks for the size each time.
                if (info.ssi_signo != SIGWINCH) quit = true;
            }
        }
        if (fds[1].revents & POLLIN) quit = true;
        // Other files in the same folder make the descriptor readable as well; saved() reads the
        // events and tells whether one of them was for this file.
        if (options.watch && (fds[2].revents & POLLIN) && watcher.saved()) {
            rebuilder.saved(std::chrono::steady_clock::now());
        }
        std::optional<Rebuilder::Result> result;
        if (fds[4].revents & POLLIN) result = rebuilder.take();
        if (result) {
            Build& rebuilt = result->built;
            if (rebuilt.status != EXIT_OK) {
                // `current` and the title stay as they are, since they belong to the version that
                // is still playing.
                screen.errors = rebuilt.errors;
                screen.message = "the old version plays on: " + std::to_string(rebuilt.errors.size()) + " error" +
                                 (rebuilt.errors.size() == 1 ? "" : "s");
                if (!interactive) {
                    for (const std::string& line : rebuilt.errors) std::fprintf(stderr, "%s\n", line.c_str());
                }
            } else {
                screen.errors.clear();
                if (rebuilt.module != current) {
                    // Copied before the module is moved into the player, for comparison with the
                    // next build.
                    current = rebuilt.module;
                    screen.title = rebuilt.title;
                    player->replace(std::move(rebuilt.module), std::move(rebuilt.names), result->saved);
                } else {
                    screen.message = "saved; nothing in the song changed";
                }
            }
        }
        if (interactive && (fds[3].revents & POLLIN)) {
            const std::string keys = terminal.read_keys();
            // Holding the pointer keeps this description valid through the loop, even if the
            // player switches to another version meanwhile.
            const std::shared_ptr<const SongInfo> info = player->info();
            const std::vector<int> channels = metered_channels(*info);
            bool source_changed = false;
            // One read may bring several keys. The loop has no step of its own: next_note_key and
            // next_key move `at` past what they have used.
            for (size_t at = 0; at < keys.size();) {
                // Worked out again for each key, because an earlier one in the same read may have
                // moved the cursor.
                const int channel = channels.empty() ? -1 : channels[std::min(screen.cursor, channels.size() - 1)];
                midi_state.selected = channel;
                if (screen.notes) {
                    const NoteKey key = next_note_key(keys, at);
                    switch (key.kind) {
                        case NoteKey::NOTE: play_note(*player, screen, *info, channel, key.semitone); break;
                        case NoteKey::OCTAVE_DOWN: screen.base_key = std::max(screen.base_key - 12, 0); break;
                        case NoteKey::OCTAVE_UP: screen.base_key = std::min(screen.base_key + 12, 120); break;
                        case NoteKey::SHORTER: screen.note_rows = std::max(screen.note_rows - 1, 1); break;
                        case NoteKey::LONGER: screen.note_rows = std::min(screen.note_rows + 1, MOST_NOTE_ROWS); break;
                        case NoteKey::COMMANDS:
                            // Leaving note mode ends a running take as Tab does, so that a
                            // recording cannot go on where Tab is not offered.
                            if (screen.recording && toggle_recording(screen, *info, channel)) source_changed = true;
                            screen.notes = false;
                            // MIDI input needs the player live as well, so only a session without
                            // it switches that off.
                            if (!midi) player->set_live(false);
                            break;
                        case NoteKey::PAUSE: player->toggle_pause(); break;
                        case NoteKey::UP: screen.cursor = screen.cursor > 0 ? screen.cursor - 1 : 0; break;
                        case NoteKey::DOWN:
                            if (screen.cursor + 1 < channels.size()) ++screen.cursor;
                            break;
                        case NoteKey::QUIT: quit = true; break;
                        case NoteKey::RECORD:
                            if (toggle_recording(screen, *info, channel)) source_changed = true;
                            break;
                        case NoteKey::UNDO:
                            if (undo_last_take(screen)) source_changed = true;
                            break;
                        case NoteKey::NONE: break;
                    }
                    continue;
                }
                switch (next_key(keys, at)) {
                    case Key::PAUSE: player->toggle_pause(); break;
                    case Key::LEFT: player->move_bars(-1); break;
                    case Key::RIGHT: player->move_bars(1); break;
                    case Key::UP: screen.cursor = screen.cursor > 0 ? screen.cursor - 1 : 0; break;
                    case Key::DOWN:
                        if (screen.cursor + 1 < channels.size()) ++screen.cursor;
                        break;
                    case Key::MUTE: player->toggle_muted(channel); break;
                    case Key::SOLO:
                        if (channel >= 0 && info->generator[static_cast<size_t>(channel)]) {
                            player->toggle_soloed(channel);
                        } else {
                            screen.message = "only generators (drum, mono and poly synths) can be soloed";
                        }
                        break;
                    case Key::LOOP_START: player->loop_start_here(); break;
                    case Key::LOOP_END: player->loop_end_here(); break;
                    case Key::LOOP: player->toggle_loop(); break;
                    case Key::NOTES:
                        screen.notes = true;
                        player->set_live(true);
                        break;
                    case Key::QUIT: quit = true; break;
                    case Key::NONE: break;
                }
            }
            // zef watch sees the file replaced; zef play rebuilds it too,
            // so that the take is heard.
            if (source_changed && !options.watch) rebuilder.saved(std::chrono::steady_clock::now());
        }
        const PlayerStatus status = player->take_status();
        screen.frames_per_row = status.frames_per_row;
        if (status.info) {
            const std::vector<int> shown = metered_channels(*status.info);
            // Set on every round and not just on a key, so that MIDI channel 1 has a target from
            // the start and follows a rebuild that changes the channels.
            midi_state.selected = shown.empty() ? -1 : shown[std::min(screen.cursor, shown.size() - 1)];
        }
        // The error may stay in the status for many rounds; comparing it with the last one prints
        // it once.
        if (status.swap_error != refused && !interactive && !status.swap_error.empty()) {
            std::fprintf(stderr, "zef: %s: the rebuilt song was refused: %s\n", file.c_str(), status.swap_error.c_str());
        }
        refused = status.swap_error;
        // The player counts its switches, so a changed number is what reveals a new one.
        if (status.swaps != swaps_seen) {
            swaps_seen = status.swaps;
            char text[128];
            std::snprintf(text, sizeof text, "rebuilt and switched at row %d (%d so far; %.0f ms from the save)",
                          status.heard_row, status.swaps, status.swap_ms);
            screen.message = text;
            if (!interactive) std::fprintf(stderr, "zef: %s: %s\n", file.c_str(), text);
        }
        if (interactive) terminal.draw(render_screen(screen, status, terminal.columns(), terminal.lines()));
    }

    std::string take_line;
    if (screen.recording) {
        // Quitting ends the take: it is written as on Tab.
        const std::shared_ptr<const SongInfo> info = player->info();
        toggle_recording(screen, *info, screen.take_channel);
        // Kept for later: the message would be lost with the screen, so it is printed once the
        // terminal has been put back.
        take_line = screen.message;
    }
    midi.reset();  // no more notes for the player
    // The terminal back first: the threads end within a step of their work.
    player->stop();
    terminal.leave();
    if (!take_line.empty()) std::fprintf(stderr, "zef: %s\n", take_line.c_str());
    // The final status is a copy, so it can still be read after the player has been destroyed.
    const PlayerStatus last = player->wait();
    player.reset();
    if (!last.error.empty()) {
        std::fprintf(stderr, "zef: error: %s\n", last.error.c_str());
        return EXIT_IO;
    }
    // Tells the time actually played and the rows chosen, with `end_row` as apply_song_choice set
    // it.
    std::printf("%s: played %s (rows %d:%d, %ld pass%s%s)\n", file.c_str(), clock_text(last.frames_played).c_str(),
                options.choice.first_row, end_row, last.passes, last.passes == 1 ? "" : "es",
                last.swaps > 0 ? (", " + std::to_string(last.swaps) + " rebuilt").c_str() : "");
    return EXIT_OK;
}

}  // namespace

int run_play(const Arguments& args) {
    PlayOptions options;
    bool help = false;
    if (const int status = parse_play_options(args, PLAY_USAGE, options, help); status != EXIT_OK) return status;
    // Looked at before anything else in the options, since --help may have ended the parsing
    // before a file was found.
    if (help) {
        std::fputs(help_text("play"), stdout);
        return EXIT_OK;
    }
    return play(options, PLAY_USAGE);
}

int run_watch(const Arguments& args) {
    PlayOptions options;
    bool help = false;
    if (const int status = parse_play_options(args, WATCH_USAGE, options, help); status != EXIT_OK) return status;
    if (help) {
        std::fputs(help_text("watch"), stdout);
        return EXIT_OK;
    }
    // Set after the parsing, so this command watches whether or not --watch is among its options.
    options.watch = true;
    return play(options, WATCH_USAGE);
}

}  // namespace zef::tool
