// Module to song source: header, channel lines, order, routes, one track per
// channel with only the cells that change something.
#include "language/song_decompiler.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/module_format.h"
#include "language/song_columns.h"

namespace zef {

namespace {

constexpr size_t CELLS_PER_LINE = 6;  // longer rows continue on a line with the same row number
constexpr int DEFAULT_LAST_ROW = 65535;
constexpr size_t MIN_RAMP_CELLS = 4;        // a shorter line reads better as rows
constexpr size_t MIN_LONG_RAMP_CELLS = 16;  // ramps taken out before repeats are looked for (and 1/64 of the rows)
constexpr int64_t MIN_REPEAT_GAIN = 8;      // cells a phrase must save to be worth its lines
constexpr size_t PERIOD_CANDIDATES = 8;     // repeat lengths tried in each stretch of rows
constexpr int MAX_DEPTH = 16;               // phrases in phrases (each at most half the one around it)
constexpr int RAMP_END_TRIES = 8;           // last rows tried back from where a line stops fitting
constexpr int64_t RAMP_STEPS_PER_ROW = 64;  // the ramp search's work on a column, a row

// Quotes and backslashes get a backslash. Control characters become '_', which keeps the string on
// one line but does not preserve them; bytes from 0x80 up pass unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '_' : c;
    }
    return out + "\"";
}

std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The index tells channels of one type apart. Only a master track at channel 0 is plain "master";
// one at channel 3 is "master3".
std::vector<std::string> channel_names(const ModuleDescription& module) {
    std::vector<std::string> names;
    for (size_t i = 0; i < module.channels.size(); ++i) {
        const uint8_t type = module.channels[i].type;
        if (i == 0 && type == CHANNEL_MASTER_TRACK) {
            names.push_back("master");
        } else {
            names.push_back(channel_type_word(type) + std::to_string(i));
        }
    }
    return names;
}

// The first matching symbolic name wins; a value without one is written as a number.
std::string parameter_text(const ColumnInfo& column, uint8_t value) {
    for (const ValueName& value_name : column.value_names) {
        if (value_name.value == value) return value_name.name;
    }
    return std::to_string(value);
}

std::string note_text(uint8_t note) {
    if (note == RELEASE_BYTE) return "off";
    const std::string name = note_name(note);
    return name.empty() ? std::to_string(note) : name;
}

// The pattern of one channel as row-major cells with their columns.
struct Pattern {
    // Row k starts at k * columns.size() in cells, so cells must hold rows * columns.size() bytes
    // in the order of columns. The accessors do not check k.
    std::vector<ColumnInfo> columns;
    std::vector<uint8_t> cells;
    int rows = 0;

    size_t width() const { return columns.size(); }
    const uint8_t* row(int k) const { return cells.data() + static_cast<size_t>(k) * columns.size(); }
    uint8_t* row(int k) { return cells.data() + static_cast<size_t>(k) * columns.size(); }
    bool empty_row(int k) const {
        for (size_t j = 0; j < columns.size(); ++j) {
            if (row(k)[j] != empty_cell(columns[j].kind)) return false;
        }
        return true;
    }
    size_t cells_in_row(int k) const {
        size_t count = 0;
        for (size_t j = 0; j < columns.size(); ++j) count += row(k)[j] != empty_cell(columns[j].kind);
        return count;
    }
    // One past the last row that changes anything.
    int extent() const {
        int last = rows;
        while (last > 0 && empty_row(last - 1)) --last;
        return last;
    }
};

size_t channel_pattern_rows(const ModuleChannel& channel) {
    return channel.type == CHANNEL_MASTER_TRACK ? channel.master_volume.size() : channel.row_count;
}

Pattern channel_pattern(const ModuleChannel& channel) {
    Pattern pattern;
    pattern.columns = channel_columns(channel.type, channel.voices);
    if (channel.type == CHANNEL_MASTER_TRACK) {
        pattern.rows = static_cast<int>(channel.master_volume.size());
        pattern.cells.reserve(static_cast<size_t>(pattern.rows) * 3);
        for (int k = 0; k < pattern.rows; ++k) {
            pattern.cells.push_back(channel.master_volume[k]);
            pattern.cells.push_back(channel.master_rows_per_beat[k]);
            pattern.cells.push_back(channel.master_bpm[k]);
        }
    } else {
        pattern.rows = channel.row_count;
        pattern.cells = channel.rows;
    }
    return pattern;
}

// The lines of one row: parameters by name, then the notes, bare when they
// all have names (a '.' for each empty column before the last note).
void write_row(std::string& out, const Pattern& pattern, int k, int label, int label_width) {
    const uint8_t* row = pattern.row(k);
    std::vector<std::string> cells;
    std::vector<size_t> note_columns;
    bool all_named = true;
    for (size_t j = 0; j < pattern.columns.size(); ++j) {
        const ColumnInfo& column = pattern.columns[j];
        if (column.kind == ColumnKind::NOTE) {
            note_columns.push_back(j);
            if (row[j] != NO_NOTE_BYTE && row[j] != RELEASE_BYTE && note_name(row[j]).empty()) all_named = false;
            continue;
        }
        if (row[j] != NO_CHANGE) cells.push_back(column.name + "=" + parameter_text(column, row[j]));
    }
    std::string notes;
    if (all_named) {
        size_t last = note_columns.size();
        while (last > 0 && row[note_columns[last - 1]] == NO_NOTE_BYTE) --last;
        for (size_t c = 0; c < last; ++c) {
            const uint8_t note = row[note_columns[c]];
            if (!notes.empty()) notes += ' ';
            notes += note == NO_NOTE_BYTE ? std::string(".") : note_text(note);
        }
    } else {
        for (size_t j : note_columns) {
            if (row[j] != NO_NOTE_BYTE) cells.push_back(pattern.columns[j].name + "=" + note_text(row[j]));
        }
    }
    std::string text = std::to_string(label);
    text = std::string(static_cast<size_t>(std::max(0, label_width - static_cast<int>(text.size()))), ' ') + text;
    size_t next = 0;
    do {
        std::string line = "  " + text + ":";
        const size_t end = std::min(cells.size(), next + CELLS_PER_LINE);
        for (; next < end; ++next) line += " " + cells[next];
        // Bare notes count from the first note column on every line, so they
        // all go on the last line of the row.
        if (next == cells.size() && !notes.empty()) line += " " + notes;
        out += line + "\n";
    } while (next < cells.size());
}

int digits(int value) { return static_cast<int>(std::to_string(std::max(0, value)).size()); }

// Phrases by their text, so that a block that comes back, in this channel
// or another of the same device, is written once. A channel tries its
// encodings against the phrases written so far and keeps the new ones of
// the encoding it chose.
class PhraseBook {
public:
    struct Draft {
        std::map<std::string, std::string> names;  // key -> name, new in this encoding
        std::string definitions;                    // their text, in the order made
    };

    // The name of the phrase of `length` rows with `body`, made in `draft`
    // if it is new.
    std::string name(const std::string& device, int length, const std::string& body, Draft& draft) const {
        std::string key = device + "\n" + std::to_string(length) + "\n" + body;
        if (const auto found = names_.find(key); found != names_.end()) return found->second;
        if (const auto found = draft.names.find(key); found != draft.names.end()) return found->second;
        std::string name = "phrase" + std::to_string(names_.size() + draft.names.size() + 1);
        draft.definitions += "\nphrase " + name + " length=" + std::to_string(length) + "\n" + body + "end\n";
        draft.names.emplace(std::move(key), name);
        return name;
    }

    void keep(Draft& draft) { names_.merge(draft.names); }

private:
    std::map<std::string, std::string> names_;
};

// Writes one channel's pattern as lines of a track: blocks that repeat as
// phrases played xN (phrases in phrases for repeats within), straight lines
// of one parameter as ramps, the rest as rows. Every cell that changes
// something is written by exactly one line, so the order of the lines does
// not matter and building them gives the pattern back.
class ChannelEncoder {
public:
    ChannelEncoder(Pattern pattern, std::string device, const PhraseBook& book, PhraseBook::Draft& draft)
        : p_(std::move(pattern)), device_(std::move(device)), book_(book), draft_(draft) {
        counts_.assign(static_cast<size_t>(p_.rows) + 1, 0);
        for (int k = 0; k < p_.rows; ++k) counts_[k + 1] = counts_[k] + static_cast<int64_t>(p_.cells_in_row(k));
    }

    // The track's lines. Repeats are looked for in rows [0, play_end) (a
    // play may not run past the song's end); `long_ramps_first` takes the
    // ramps that span repeats out before looking for them.
    std::string track(int play_end, bool long_ramps_first) {
        const int extent = p_.extent();
        std::string out;
        const int width = digits(extent - 1);
        if (long_ramps_first) {
            ramps(0, extent, 0, std::max<size_t>(MIN_LONG_RAMP_CELLS, static_cast<size_t>(extent) / 64), out);
            recount();
        }
        encode(0, play_end, 0, 0, width, out);
        if (play_end < extent) leaf(std::max(play_end, 0), extent, 0, width, out);
        return out;
    }

private:
    uint64_t row_hash(int k) const {
        uint64_t hash = 1469598103934665603ull;
        const uint8_t* row = p_.row(k);
        for (size_t j = 0; j < p_.width(); ++j) hash = (hash ^ row[j]) * 1099511628211ull;
        return hash;
    }

    bool same_rows(int a, int b, int count) const {
        return std::memcmp(p_.row(a), p_.row(b), static_cast<size_t>(count) * p_.width()) == 0;
    }

    int64_t cells_between(int a, int b) const { return counts_[b] - counts_[a]; }

    // Rows [a, b) as lines, row numbers counted from `offset`.
    void encode(int a, int b, int offset, int depth, int width, std::string& out) {
        if (b - a < 4 || depth >= MAX_DEPTH || cells_between(a, b) < MIN_REPEAT_GAIN) {
            leaf(a, b, offset, width, out);
            return;
        }
        std::vector<uint64_t> hashes(static_cast<size_t>(b - a));
        for (int k = a; k < b; ++k) hashes[k - a] = row_hash(k);
        // The distances at which rows that change something come back.
        std::unordered_map<uint64_t, int> last_seen;
        std::unordered_map<int, int> distances;
        for (int k = a; k < b; ++k) {
            if (counts_[k + 1] == counts_[k]) continue;
            const auto [at, fresh] = last_seen.try_emplace(hashes[k - a], k);
            if (!fresh) {
                if (k - at->second <= (b - a) / 2) ++distances[k - at->second];
                at->second = k;
            }
        }
        std::vector<std::pair<int, int>> periods;  // (count, period)
        for (const auto& [period, count] : distances) {
            if (count >= 1) periods.push_back({count, period});
        }
        std::sort(periods.begin(), periods.end(), [](const auto& x, const auto& y) {
            return x.first != y.first ? x.first > y.first : x.second < y.second;
        });
        if (periods.size() > PERIOD_CANDIDATES) periods.resize(PERIOD_CANDIDATES);
        if (periods.empty()) {
            leaf(a, b, offset, width, out);
            return;
        }
        // runs[c][k - a]: how many rows from k on equal the row `period` later.
        std::vector<std::vector<int>> runs(periods.size(), std::vector<int>(static_cast<size_t>(b - a) + 1, 0));
        for (size_t c = 0; c < periods.size(); ++c) {
            const int period = periods[c].second;
            for (int k = b - 1 - period; k >= a; --k) {
                if (hashes[k - a] == hashes[k + period - a]) runs[c][k - a] = runs[c][k + 1 - a] + 1;
            }
        }
        int gap = a;
        int k = a;
        while (k < b) {
            int best_period = 0;
            int best_times = 0;
            int64_t best_gain = MIN_REPEAT_GAIN - 1;
            for (size_t c = 0; c < periods.size(); ++c) {
                const int period = periods[c].second;
                const int run = runs[c][k - a];
                if (run < period) continue;
                const int times = run / period + 1;
                const int64_t gain = (times - 1) * cells_between(k, k + period);
                if (gain > best_gain) {
                    best_gain = gain;
                    best_period = period;
                    best_times = times;
                }
            }
            if (best_period == 0 || !same_rows(k, k + best_period, (best_times - 1) * best_period)) {
                ++k;
                continue;
            }
            leaf(gap, k, offset, width, out);
            std::string body;
            encode(k, k + best_period, k, depth + 1, digits(best_period - 1), body);
            const std::string name = book_.name(device_, best_period, body, draft_);
            out += "  play " + name + " at=" + std::to_string(k - offset) +
                   (best_times > 1 ? " x" + std::to_string(best_times) : "") + "\n";
            k += best_times * best_period;
            gap = k;
        }
        leaf(gap, b, offset, width, out);
    }

    // Rows [a, b) with no repeats: ramps, then rows.
    void leaf(int a, int b, int offset, int width, std::string& out) {
        if (a >= b) return;
        ramps(a, b, offset, MIN_RAMP_CELLS, out);
        for (int k = a; k < b; ++k) {
            if (!p_.empty_row(k)) write_row(out, p_, k, k - offset, width);
        }
    }

    // Takes out of rows [a, b) every straight line of at least `min_cells`
    // cells of one parameter, as ramp lines. A line's rows step evenly
    // (every=), with cells of other lines between them left alone.
    // (The counts of cells stay as they were: they only weigh repeats.)
    void ramps(int a, int b, int offset, size_t min_cells, std::string& out) {
        for (size_t j = 0; j < p_.width(); ++j) {
            if (p_.columns[j].kind != ColumnKind::PARAMETER) continue;
            // Cells that almost make a line can send every start a long way
            // for nothing: past this many steps, the column's other cells
            // stay rows, and the search stays linear in the rows.
            budget_ = RAMP_STEPS_PER_ROW * static_cast<int64_t>(b - a) + 1024;
            for (int first = a; first < b && budget_ > 0; ++first) {
                if (cell(first, j) == NO_CHANGE) continue;
                // Steps to the next two cells of the column.
                int steps[2] = {0, 0};
                for (int k = first + 1, found = 0; k < b && found < 2; ++k) {
                    if (cell(k, j) != NO_CHANGE) steps[found++] = k - first;
                }
                Line best;
                for (const int every : steps) {
                    if (every == 0) continue;
                    const Line line = longest_line(first, b, j, every);
                    if (line.cells > best.cells) best = line;
                }
                if (best.cells < min_cells) continue;
                out += "  ramp " + p_.columns[j].name + "=" + std::to_string(cell(first, j)) + ".." +
                       std::to_string(cell(best.last, j)) + " rows=" + std::to_string(first - offset) + ".." +
                       std::to_string(best.last - offset) +
                       (best.every > 1 ? " every=" + std::to_string(best.every) : "") + "\n";
                for (int k = first;; k = std::min(k + best.every, best.last)) {
                    p_.row(k)[j] = NO_CHANGE;
                    if (k == best.last) break;
                }
            }
        }
    }

    // After ramps were taken out of the whole pattern.
    void recount() {
        for (int k = 0; k < p_.rows; ++k) counts_[k + 1] = counts_[k] + static_cast<int64_t>(p_.cells_in_row(k));
    }

    uint8_t cell(int k, size_t j) const { return p_.row(k)[j]; }

    struct Line {
        int last = 0;
        int every = 1;
        size_t cells = 0;
    };

    // The longest ramp of column j from row `first` in steps of `every`
    // before row `end`: the rows a ramp writes (first, first + every, ...,
    // and its last row, which may be nearer) all hold cells, whose values
    // are the rounded line from the first to the last.
    Line longest_line(int first, int end, size_t j, int every) {
        const int from = cell(first, j);
        // Slopes that every cell so far allows, widened a little: they only
        // pick the candidates, each checked exactly below.
        double low = -1e9, high = 1e9;
        const auto fits = [&](int k) {
            const double span = k - first, rise = cell(k, j) - from;
            const double l = std::max(low, (rise - 0.5) / span - 1e-9);
            const double h = std::min(high, (rise + 0.5) / span + 1e-9);
            if (l > h) return false;
            low = l;
            high = h;
            return true;
        };
        int reach = first;
        while (reach + every < end && cell(reach + every, j) != NO_CHANGE && fits(reach + every)) {
            reach += every;
            --budget_;
        }
        // A last row nearer than a whole step.
        int last_row = reach;
        for (int k = reach + 1; k < reach + every && k < end; ++k) {
            if (cell(k, j) != NO_CHANGE) {
                if (fits(k)) last_row = k;
                break;
            }
        }
        // Candidates back from the furthest, checked exactly.
        for (int tries = 0; tries < RAMP_END_TRIES && last_row > first; ++tries) {
            const int to = cell(last_row, j);
            bool exact = true;
            for (int k = first + every; k < last_row && exact; k += every) {
                exact = ramp_value(from, to, first, last_row, k) == cell(k, j);
                --budget_;
            }
            if (exact) {
                const size_t cells = static_cast<size_t>((last_row - first + every - 1) / every) + 1;
                return {last_row, every, cells};
            }
            last_row = last_row > reach ? reach : last_row - every;
        }
        return {};
    }

    Pattern p_;
    int64_t budget_ = 0;            // steps left for the ramp search of a column
    std::vector<int64_t> counts_;  // counts_[k]: cells that change something in rows before k
    std::string device_;
    const PhraseBook& book_;
    PhraseBook::Draft& draft_;
};

}  // namespace

void decompile_module(const ModuleDescription& module, std::string_view song_name,
                      const std::function<void(std::string_view)>& write) {
    const std::vector<std::string> names = channel_names(module);
    std::string out;
    out += "# Song source written by zef decompile: one track per channel, rows that change nothing left out.\n";
    out += "song " + quoted(song_name) + "\n";
    out += "bpm " + std::to_string(module.bpm) + "\n";
    out += "rows_per_beat " + std::to_string(module.rows_per_beat) + "\n";
    out += "song_rows " + std::to_string(module.song_rows) + "\n\n";

    size_t name_width = 0;
    size_t type_width = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        name_width = std::max(name_width, names[i].size());
        type_width = std::max(type_width, std::string(channel_type_name(module.channels[i].type)).size());
    }
    std::vector<int> extents;
    for (size_t i = 0; i < module.channels.size(); ++i) {
        const ModuleChannel& channel = module.channels[i];
        const Pattern pattern = channel_pattern(channel);
        extents.push_back(pattern.extent());
        std::string settings;
        if (channel.type != CHANNEL_MASTER_TRACK) {
            if (channel.voices != default_voices(channel.type)) settings += " voices=" + std::to_string(channel.voices);
            if (channel.first_row != 0) settings += " first_row=" + std::to_string(channel.first_row);
            if (channel.last_row != DEFAULT_LAST_ROW) settings += " last_row=" + std::to_string(channel.last_row);
        }
        if (pattern.rows != extents.back()) settings += " rows=" + std::to_string(pattern.rows);
        std::string line = "channel " + padded(names[i], name_width) + " " + channel_type_name(channel.type);
        if (!settings.empty()) line = padded(line, 8 + name_width + 1 + type_width) + settings;
        out += line + "\n";
    }

    // 'order' for a list of every channel once, ending on channel 0; 'order!'
    // for anything else.
    std::vector<bool> seen(module.channels.size(), false);
    bool permutation = module.order.size() == module.channels.size() && !module.order.empty() &&
                       module.order.back() == 0;
    for (uint8_t index : module.order) {
        if (index >= seen.size() || seen[index]) {
            permutation = false;
            break;
        }
        seen[index] = true;
    }
    out += permutation ? "\norder" : "\norder!";
    for (uint8_t index : module.order) out += " " + (index < names.size() ? names[index] : std::to_string(index));
    out += "\n";
    if (!module.routes.empty()) out += "\n";
    for (const Route& route : module.routes) {
        out += "route " + names[route.source] + " -> " + names[route.destination] + " " +
               std::to_string(route.amount) + "\n";
    }
    write(out);

    // A play may not run past the song's end.
    const int song_end = static_cast<int>(std::clamp<int64_t>(module.song_rows, 0, INT32_MAX));
    PhraseBook book;
    for (size_t i = 0; i < module.channels.size(); ++i) {
        if (extents[i] == 0) continue;
        const ModuleChannel& channel = module.channels[i];
        const std::string device = std::to_string(channel.type) + " " + std::to_string(channel.voices);
        // Plays may cover the empty rows after the last that changes
        // something when the channel line gives the rows (rows=).
        const int play_end = std::min(song_end, static_cast<int>(channel_pattern_rows(channel)));
        // Two encodings, the shorter kept: repeats first (a ramp inside a
        // repeated block stays in its phrase), and long ramps first (a sweep
        // over a repeated beat leaves the beat to repeat).
        PhraseBook::Draft repeats_draft, ramps_draft;
        std::string repeats = ChannelEncoder(channel_pattern(channel), device, book, repeats_draft).track(play_end, false);
        std::string ramps = ChannelEncoder(channel_pattern(channel), device, book, ramps_draft).track(play_end, true);
        // Repeats read better than a ramp of one value every few rows: the
        // ramps win when they are clearly shorter.
        const bool ramps_shorter = 10 * (ramps.size() + ramps_draft.definitions.size()) <
                                   9 * (repeats.size() + repeats_draft.definitions.size());
        PhraseBook::Draft& kept = ramps_shorter ? ramps_draft : repeats_draft;
        book.keep(kept);
        write(kept.definitions);
        write("\ntrack " + names[i] + "\n" + (ramps_shorter ? ramps : repeats) + "end\n");
    }
}

std::string decompile_module(const ModuleDescription& module, std::string_view song_name) {
    std::string text;
    decompile_module(module, song_name, [&](std::string_view part) { text += part; });
    return text;
}

}  // namespace zef
