// The C interface of `zef diff` and `zef size`: two modules compared in the
// song and in the sound, and a module's bytes by part.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "format/module_format.h"
#include "format/string_format.h"
#include "report/module_diff.h"
#include "report/module_report.h"
#include "report/module_size.h"
#include "zef/zef.h"

namespace {

// Cuts the message to fit and still terminates it: at most error_size - 1 bytes are copied, so
// "cannot seek" into a buffer of 5 becomes "cann". A null buffer or a size of 0 means the caller
// wants no message, and it also keeps error_size - 1 from wrapping.
void put_error(char* error, size_t error_size, const std::string& text) {
    if (error == nullptr || error_size == 0) return;
    const size_t n = std::min(text.size(), error_size - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
}

// The copy comes from malloc because it is handed across the C interface, where a std::string
// cannot go. The extra byte is the string's own terminator, copied along with the text. Null means
// the allocation failed.
char* malloc_copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) std::memcpy(out, text.data(), text.size() + 1);
    return out;
}

// The channel names of zef_source_names: one a line, the song's name last.
std::vector<std::string> channel_names(const char* names) {
    std::vector<std::string> lines;
    if (names == nullptr) return lines;
    std::string line;
    for (const char* p = names; *p != '\0'; ++p) {
        if (*p == '\n') {
            // An empty line is kept as an empty name, so the names after it keep their index.
            lines.push_back(line);
            line.clear();
        } else {
            line += *p;
        }
    }
    // Takes a last line that has no newline after it. With "lead\nbass\nsong" the list is now
    // lead, bass, song, and the pop below leaves lead and bass.
    if (!line.empty()) lines.push_back(line);
    if (!lines.empty()) lines.pop_back();
    return lines;
}

// Null data is accepted only with size 0 and goes to the parser as an empty span; null with a size
// is refused before the parser could read through it. On failure the message starts with `which`,
// so that a caller with two modules can tell which one was refused.
bool parse(const void* data, size_t size, zef::ModuleLayout& layout, char* error, size_t error_size,
           const char* which) {
    zef::LoadError load_error;
    if ((data == nullptr && size != 0) ||
        !zef::parse_module({static_cast<const uint8_t*>(data), data == nullptr ? 0 : size}, layout, load_error)) {
        put_error(error, error_size, std::string(which) + zef::describe(load_error));
        return false;
    }
    return true;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += zef::string_format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Full scale 1.0 gives 0 dB, and 0.5 gives about -6.0. Zero is answered with minus infinity
// directly, and the two formatters below turn that into their own words.
double dbfs(double amplitude) { return amplitude > 0 ? 20.0 * std::log10(amplitude) : -INFINITY; }

std::string db_text(double value) {
    return std::isinf(value) ? std::string("-inf") : zef::string_format("%.1f", value);
}

// JSON has no number for infinity, so silence is written as null, where the text report has
// "-inf".
std::string db_json(double value) { return std::isinf(value) ? std::string("null") : zef::string_format("%.2f", value); }

// What the two renders do against each other, from the first row at which
// they can differ to the end of the longer one.
struct SoundDiff {
    // The defaults describe two equal renders. zef_diff relies on this when the bytes are the
    // same, since it then reads this struct without running the comparison.
    bool identical = true;
    // Frames and rows stay -1 until a difference is found; compare_sound also uses the negative
    // value to recognise the first one.
    long long first_frame = -1;
    long long last_frame = -1;  // the last frame that differs
    int first_row = -1;
    int last_row = -1;
    long long end_frame = 0;    // frames of the longer render
    struct Bars {
        // Bars are counted from 0 here and from 1 in both reports, which add 1 when they print.
        int first_bar;
        int last_bar;
        int first_row;
        // One past the last row of the run; the text report prints end_row - 1, the JSON the value
        // itself.
        int end_row;
        // Summed over both channels of the differing frames only, since equal frames would add
        // nothing.
        double sum_squares;
        // Filled in after the render loop, as the length of a run is known only once it has
        // stopped growing.
        long long samples;
        double peak;
    };
    std::vector<Bars> bars;  // runs of bars that differ, with the difference's level
};

// Closes the song on every early return of compare_sound. unique_ptr does not call its deleter for
// null, so a failed open leads to no close.
struct SongCloser {
    void operator()(zef_song* song) const { zef_song_close(song); }
};
using SongHandle = std::unique_ptr<zef_song, SongCloser>;

// The row that frame `frame` lies in, within [low, high): the bisection of
// the song's row frames.
int row_of_frame(const zef_song* song, long long frame, int low, int high) {
    // Row `low` starts at or before the frame, and `high` is either past it or the given bound.
    // With rows starting at frames 0, 100, 200 and 300, frame 250 in [0, 4) moves low to 2, then
    // high to 3, and gives row 2. A frame past the last start gives high - 1.
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        if (zef_song_row_frame(song, middle) <= frame) low = middle;
        else high = middle;
    }
    return low;
}

// Renders both songs block by block from a common start and gathers the differing frames into runs
// of bars of the second song. False means that a song could not be opened or positioned; a
// difference in sound is a result, not a failure, and returns true.
bool compare_sound(const void* a, size_t a_size, const void* b, size_t b_size, SoundDiff& out, char* error,
                   size_t error_size) {
    SongHandle song_a(zef_song_open(a, a_size, error, error_size));
    if (!song_a) return false;
    // hardware_concurrency may return 0 when the count is unknown, so the lower bound keeps at
    // least one thread.
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    zef_song_set_threads(song_a.get(), threads);
    int start_row = 0;
    {
        // The probe serves only to learn the first changed row. It is closed at the end of this
        // block, and the successor that gets rendered is made after the first song has been moved
        // to that row.
        SongHandle probe(zef_song_successor(song_a.get(), b, b_size, error, error_size));
        if (!probe) return false;
        start_row = zef_song_first_changed_row(probe.get());
    }
    // Both from the row before which they are the same: the first song walks
    // there (on threads), and the second takes the states it leaves.
    start_row = std::min(start_row, zef_song_rows(song_a.get()));
    if (zef_song_seek_row(song_a.get(), start_row) != 0) {
        put_error(error, error_size, "cannot seek the first song");
        return false;
    }
    // This must come after the seek above: made earlier, the successor would find the first song
    // still at its beginning and have no states to take over.
    SongHandle song_b(zef_song_successor(song_a.get(), b, b_size, error, error_size));
    if (!song_b) return false;
    zef_song_set_threads(song_b.get(), threads);
    const int start_b = std::min(start_row, zef_song_rows(song_b.get()));
    if (zef_song_seek_row(song_b.get(), start_b) != 0) {
        put_error(error, error_size, "cannot seek the second song");
        return false;
    }
    out.end_frame = std::max(zef_song_frames(song_a.get()), zef_song_frames(song_b.get()));

    // Bars of the second song from the start row on: 4 beats each, at the
    // tempo in force where the bar starts.
    const int rows_b = zef_song_rows(song_b.get());
    // Length in rows: 4 rows per beat give a bar of 16. A row past the end is read as the last
    // row, so a bar running over the end still has a length. The minimum of 1 keeps the loops that
    // add this length moving forward.
    auto bar_length = [&](int row) {
        int bpm = 0;
        int rows_per_beat = 0;
        zef_song_tempo(song_b.get(), std::min(row, std::max(rows_b - 1, 0)), &bpm, &rows_per_beat);
        return std::max(1, 4 * rows_per_beat);
    };
    // Walks from row 0 because an earlier tempo change shifts the bars after it. With bars of 16
    // rows and start row 20, it stops at bar 1, row 16, as the next bar would begin at 32.
    int bar = 0;
    int bar_row = 0;
    // The bar that holds the start row: bars counted from row 0.
    while (bar_row + bar_length(bar_row) <= start_b) {
        bar_row += bar_length(bar_row);
        ++bar;
    }
    // A bar that reaches the second song's last row is stretched to the end of the longer render,
    // so a tail or a longer first song still belongs to a bar.
    long long bar_end_frame =
        bar_row + bar_length(bar_row) < rows_b ? zef_song_row_frame(song_b.get(), bar_row + bar_length(bar_row)) : out.end_frame;

    constexpr size_t BLOCK = 4096;
    // Two floats to a frame, left and right interleaved, hence the factor 2 here and in the
    // indexing below.
    std::vector<float> block_a(2 * BLOCK);
    std::vector<float> block_b(2 * BLOCK);
    long long frame = std::min(zef_song_frame(song_a.get()), zef_song_frame(song_b.get()));
    bool in_run = false;
    while (frame < out.end_frame) {
        const size_t got_a = zef_song_render_f32(song_a.get(), block_a.data(), BLOCK);
        const size_t got_b = zef_song_render_f32(song_b.get(), block_b.data(), BLOCK);
        const size_t got = std::max(got_a, got_b);
        // Ends the loop if both songs stop before end_frame, which would otherwise leave `frame`
        // standing still forever.
        if (got == 0) break;
        // A render that has ended is silence against the other.
        std::fill(block_a.begin() + static_cast<std::ptrdiff_t>(2 * got_a), block_a.end(), 0.0f);
        std::fill(block_b.begin() + static_cast<std::ptrdiff_t>(2 * got_b), block_b.end(), 0.0f);
        for (size_t f = 0; f < got; ++f, ++frame) {
            // A loop rather than a test, so that bars whose end is already behind the frame are
            // all passed. Once the bar end equals end_frame there is no further bar, and the
            // second condition stops the stepping.
            while (frame >= bar_end_frame && bar_end_frame < out.end_frame) {
                bar_row += bar_length(bar_row);
                ++bar;
                in_run = false;
                const int next = bar_row + bar_length(bar_row);
                bar_end_frame = next < rows_b ? zef_song_row_frame(song_b.get(), next) : out.end_frame;
            }
            const bool beyond = f >= got_a || f >= got_b;
            // Compares bits, not values: 0.0 against -0.0 counts as different though it adds
            // nothing to the level. Frames that only one render has count as different even when
            // they are silent, so a longer silent ending is reported too.
            if (!beyond && std::memcmp(&block_a[2 * f], &block_b[2 * f], 2 * sizeof(float)) == 0) continue;
            if (out.first_frame < 0) out.first_frame = frame;
            out.last_frame = frame;
            out.identical = false;
            // A run continues when the bar just before this one also differed. If bars 3, 4 and 6
            // differ, bar 4 extends the run of bar 3, while bar 6 finds last_bar at 4 instead of 5
            // and opens a second run.
            if (!in_run && (out.bars.empty() || out.bars.back().last_bar != bar - 1)) {
                out.bars.push_back({bar, bar, bar_row, bar_row + bar_length(bar_row), 0.0, 0, 0.0});
            }
            in_run = true;
            SoundDiff::Bars& run = out.bars.back();
            run.last_bar = bar;
            run.end_row = bar_row + bar_length(bar_row);
            // Subtracts in double, so that a tiny difference between two large samples is not
            // rounded before it is squared.
            for (int side = 0; side < 2; ++side) {
                const double d = static_cast<double>(block_b[2 * f + side]) - static_cast<double>(block_a[2 * f + side]);
                run.sum_squares += d * d;
                run.peak = std::max(run.peak, std::fabs(d));
            }
        }
    }
    // A run's level is over every frame of its bars, differing or not.
    for (SoundDiff::Bars& run : out.bars) {
        const long long from = zef_song_row_frame(song_b.get(), run.first_row);
        const long long to = run.end_row < rows_b ? zef_song_row_frame(song_b.get(), run.end_row) : out.end_frame;
        // Two samples to a frame, to match the sum over both sides. One sample off by 1.0 in a run
        // of 44100 frames gives sqrt(1 / 88200), about -49.5 dBFS. The minimum of one frame keeps
        // the later division away from zero.
        run.samples = 2 * std::max(1LL, to - from);
    }
    if (!out.identical) {
        // Rows are those of the second song, so a frame past its end is given its last row.
        out.first_row = row_of_frame(song_b.get(), out.first_frame, 0, std::max(rows_b, 1));
        out.last_row = row_of_frame(song_b.get(), out.last_frame, 0, std::max(rows_b, 1));
    }
    return true;
}

std::string time_text(long long frame) {
    // Clamped before the cast, as a negative frame would become a huge unsigned number.
    return zef::format_duration(static_cast<uint64_t>(std::max(0LL, frame)));
}

}  // namespace

extern "C" {

// Parses both modules, compares them as songs and, unless told not to, as sound, then writes one
// report as JSON or text. The result is a malloc block that passes to the caller; null means
// failure. Exceptions are caught here because they must not cross into C callers.
char* zef_diff(const void* a, size_t a_size, const char* names_a, const void* b, size_t b_size, const char* names_b,
               int flags, int* differs, char* error, size_t error_size) {
    try {
        // Set before anything can fail, so a failed call leaves "differs" rather than a false
        // "same".
        if (differs != nullptr) *differs = 1;
        zef::ModuleLayout layout_a;
        zef::ModuleLayout layout_b;
        if (!parse(a, a_size, layout_a, error, error_size, "the first: ") ||
            !parse(b, b_size, layout_b, error, error_size, "the second: ")) {
            return nullptr;
        }
        const std::vector<std::string> labels_a = channel_names(names_a);
        const std::vector<std::string> labels_b = channel_names(names_b);
        // The test for size 0 keeps memcmp from being called with null pointers, which parse lets
        // through for empty input.
        const bool same_bytes = a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
        zef::SongDiff song;
        SoundDiff sound;
        // For equal bytes both comparisons are skipped, and the default objects already say no
        // changes and identical sound.
        if (!same_bytes) {
            song = zef::diff_modules(layout_a, layout_b, labels_a, labels_b);
            if ((flags & ZEF_DIFF_NO_SOUND) == 0 && !compare_sound(a, a_size, b, b_size, sound, error, error_size)) {
                return nullptr;
            }
        }
        const bool sound_checked = same_bytes || (flags & ZEF_DIFF_NO_SOUND) == 0;
        // When the sound was checked it alone decides: a module whose cells changed without
        // changing a sample gives 0, though the changes are still listed. Without sound, the list
        // of changes decides.
        if (differs != nullptr) *differs = sound_checked ? (sound.identical ? 0 : 1) : (song.changes.empty() ? 0 : 1);

        auto label = [&](const zef::SongChange& change) {
            if (change.channel < 0) return std::string();
            // The second module's label is preferred; a channel number beyond its count can only
            // be named from the first. A negative channel belongs to no channel and gets an empty
            // label.
            const bool in_b = change.channel < layout_b.channel_count;
            return in_b ? zef::channel_label(layout_b, labels_b, change.channel)
                        : zef::channel_label(layout_a, labels_a, change.channel);
        };

        std::string text;
        if ((flags & ZEF_DIFF_JSON) != 0) {
            text += zef::string_format("{\n  \"same_module\": %s,\n  \"changes\": [", same_bytes ? "true" : "false");
            for (size_t i = 0; i < song.changes.size(); ++i) {
                const zef::SongChange& c = song.changes[i];
                // The strings made by json_string live until the end of this whole statement, so
                // their c_str pointers are valid during the formatting.
                text += zef::string_format(
                    "%s\n    {\"what\": \"%s\", \"channel\": %d, \"name\": %s, \"first_row\": %d, \"end_row\": %d, "
                    "\"cells\": %d, \"to_row\": %d, \"text\": %s}",
                    i == 0 ? "" : ",", c.what.c_str(), c.channel, json_string(label(c)).c_str(), c.first_row,
                    c.end_row, c.cells, c.to_row, json_string(c.text).c_str());
            }
            text += song.changes.empty() ? "],\n" : "\n  ],\n";
            if (!sound_checked) {
                text += "  \"sound\": null\n}\n";
            } else {
                text += zef::string_format("  \"sound\": {\"identical\": %s", sound.identical ? "true" : "false");
                if (!sound.identical) {
                    // same_again_frame is the frame after the last difference, or null when the
                    // difference lasts to the end of the longer render.
                    text += zef::string_format(
                        ", \"first_frame\": %lld, \"last_frame\": %lld, \"first_row\": %d, \"last_row\": %d, "
                        "\"same_again_frame\": %s, \"bars\": [",
                        sound.first_frame, sound.last_frame, sound.first_row, sound.last_row,
                        sound.last_frame + 1 < sound.end_frame ? std::to_string(sound.last_frame + 1).c_str() : "null");
                    for (size_t i = 0; i < sound.bars.size(); ++i) {
                        const SoundDiff::Bars& run = sound.bars[i];
                        text += zef::string_format(
                            "%s{\"first_bar\": %d, \"last_bar\": %d, \"first_row\": %d, \"end_row\": %d, "
                            "\"rms_dbfs\": %s, \"peak_dbfs\": %s}",
                            i == 0 ? "" : ", ", run.first_bar + 1, run.last_bar + 1, run.first_row, run.end_row,
                            db_json(dbfs(std::sqrt(run.sum_squares / static_cast<double>(run.samples)))).c_str(),
                            db_json(dbfs(run.peak)).c_str());
                    }
                    text += "]";
                }
                text += "}\n}\n";
            }
            return malloc_copy(text);
        }

        if (same_bytes) return malloc_copy("the same module: the renders are identical\n");
        text += song.changes.empty() ? "song: nothing differs in the cells, channels, routes or master track\n"
                                     : zef::string_format("song: %zu change%s\n", song.changes.size(),
                                                          song.changes.size() == 1 ? "" : "s");
        for (const zef::SongChange& c : song.changes) {
            const std::string name = label(c);
            text += "  " + (name.empty() ? std::string() : name + ": ") + c.text + "\n";
        }
        if (!sound_checked) return malloc_copy(text);
        if (sound.identical) {
            text += "sound: identical (every sample of the two renders is the same)\n";
            return malloc_copy(text);
        }
        text += zef::string_format("sound: differs from %s (frame %lld, row %d) to %s (frame %lld, row %d)\n",
                                   time_text(sound.first_frame).c_str(), sound.first_frame, sound.first_row,
                                   time_text(sound.last_frame).c_str(), sound.last_frame, sound.last_row);
        if (sound.last_frame + 1 < sound.end_frame) {
            text += zef::string_format("  the same again, sample for sample, from %s (frame %lld) to the end\n",
                                       time_text(sound.last_frame + 1).c_str(), sound.last_frame + 1);
        } else {
            text += "  different up to the end\n";
        }
        text += "  the difference, by bars:\n";
        for (const SoundDiff::Bars& run : sound.bars) {
            const std::string bars = run.first_bar == run.last_bar
                                         ? zef::string_format("bar %d", run.first_bar + 1)
                                         : zef::string_format("bars %d-%d", run.first_bar + 1, run.last_bar + 1);
            text += zef::string_format("    %-12s rows %d-%d  RMS %s dBFS, peak %s dBFS\n", bars.c_str(),
                                       run.first_row, run.end_row - 1,
                                       db_text(dbfs(std::sqrt(run.sum_squares / static_cast<double>(run.samples)))).c_str(),
                                       db_text(dbfs(run.peak)).c_str());
        }
        return malloc_copy(text);
    } catch (const std::exception&) {
        put_error(error, error_size, "out of memory");
        return nullptr;
    }
}

// Returns the number of parts in the module, not the number written. With 10 parts and a capacity
// of 4, four are filled and 10 is returned, so a call with null parts or capacity 0 asks for the
// count. -1 means failure.
int zef_module_parts(const void* data, size_t size, zef_module_part* parts, int capacity, char* error,
                     size_t error_size) {
    try {
        zef::ModuleLayout layout;
        if (!parse(data, size, layout, error, error_size, "")) return -1;
        const std::vector<zef::ModulePart> list = zef::module_parts(layout);
        for (int i = 0; i < capacity && parts != nullptr && i < static_cast<int>(list.size()); ++i) {
            zef_module_part& part = parts[i];
            // Zeroing first gives the name its terminator: strncpy writes at most one byte less
            // than the field and adds none itself when the name is cut.
            std::memset(&part, 0, sizeof part);
            std::strncpy(part.name, list[i].name.c_str(), sizeof part.name - 1);
            part.channel = list[i].channel;
            part.offset = static_cast<long long>(list[i].offset);
            part.size = static_cast<long long>(list[i].size);
            part.rows = list[i].rows;
            part.columns = list[i].columns;
        }
        return static_cast<int>(list.size());
    } catch (const std::exception&) {
        put_error(error, error_size, "out of memory");
        return -1;
    }
}

// One hint to a line, "* " before a proven one and "- " before the others. A module without hints
// gives an empty string, so null is left to mean failure.
char* zef_size_hints(const void* data, size_t size, const char* names, char* error, size_t error_size) {
    try {
        zef::ModuleLayout layout;
        if (!parse(data, size, layout, error, error_size, "")) return nullptr;
        std::string text;
        for (const zef::SizeHint& hint : zef::size_hints(layout, channel_names(names))) {
            text += (hint.proven ? "* " : "- ") + hint.text + "\n";
        }
        return malloc_copy(text);
    } catch (const std::exception&) {
        put_error(error, error_size, "out of memory");
        return nullptr;
    }
}

// Works on a copy, so the caller's data stays as it was; the trimmed image comes back in a malloc
// block of its own. out_size is zeroed first and set only once that block is filled.
void* zef_module_trim(const void* data, size_t size, size_t* out_size, char* error, size_t error_size) {
    try {
        if (out_size != nullptr) *out_size = 0;
        zef::ModuleLayout layout;
        if (!parse(data, size, layout, error, error_size, "")) return nullptr;
        const std::vector<uint8_t> image(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        const std::vector<uint8_t> trimmed = zef::trim_trailing_rows(layout, image);
        // Asks for at least one byte, since malloc(0) may return null and an empty result would
        // then look like a failed allocation.
        void* out = std::malloc(std::max<size_t>(trimmed.size(), 1));
        if (out == nullptr) {
            put_error(error, error_size, "out of memory");
            return nullptr;
        }
        std::memcpy(out, trimmed.data(), trimmed.size());
        if (out_size != nullptr) *out_size = trimmed.size();
        return out;
    } catch (const std::exception&) {
        put_error(error, error_size, "out of memory");
        return nullptr;
    }
}

}  // extern "C"
