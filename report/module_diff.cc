// Two modules compared field by field and cell by cell.
#include "report/module_diff.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "format/module_format.h"
#include "format/string_format.h"
#include "language/song_columns.h"

namespace zef {

namespace {

// Cells of one channel listed one by one when a range has at most this many;
// more are summed up by column.
constexpr int LISTED_CELLS = 6;

// The master track is answered before the device lookup, and a type the lookup does not find reads
// as "none", so the result can go straight into a %s.
const char* kind_name(uint8_t type) {
    if (type == CHANNEL_MASTER_TRACK) return "master-track";
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? "none" : kind->name;
}

// A channel's pattern as row-major cells, padded with the byte that changes
// nothing: rows past a channel's last row are the same as empty rows, since
// a device whose rows are exhausted keeps its values.
struct Cells {
    // Built by channel_columns from the channel's type and voice count; the index into it is the
    // column number that at() takes.
    std::vector<ColumnInfo> columns;
    // Not owned: it points into the ModuleLayout being compared, which must outlive this object.
    // It has to be set before at() is called.
    const ChannelBlock* block = nullptr;

    // The pattern is stored column after column, each row_count bytes long: with 64 rows, row 5 of
    // column 2 is byte 2 * 64 + 5 = 133. The row test comes first because a row past the end would
    // otherwise read from the next column. The column itself is not checked.
    uint8_t at(int row, int column) const {
        if (row >= block->row_count) return empty_cell(columns[column].kind);
        return block->pattern[static_cast<size_t>(column) * block->row_count + row];
    }
    // Walks this side's columns and uses the same indices on the other side, so both must have the
    // same column layout. diff_modules sees to that by comparing cells only when type and row
    // width agree.
    bool row_equal(int row, const Cells& other, int other_row) const {
        for (size_t j = 0; j < columns.size(); ++j) {
            if (at(row, static_cast<int>(j)) != other.at(other_row, static_cast<int>(j))) return false;
        }
        return true;
    }
};

// Turns a cell byte into the word shown in a change. Note columns have their own two special
// bytes, tested before the note name is looked up; in other columns NO_CHANGE is tested before the
// named values. A byte without a name falls back to its number, so some text always comes out.
std::string value_text(const ColumnInfo& column, uint8_t value) {
    if (column.kind == ColumnKind::NOTE) {
        if (value == NO_NOTE_BYTE) return "(none)";
        if (value == RELEASE_BYTE) return "off";
        const std::string name = note_name(value);
        return name.empty() ? std::to_string(value) : name;
    }
    if (value == NO_CHANGE) return "(unset)";
    for (const ValueName& named : column.value_names) {
        if (named.value == value) return named.name;
    }
    return std::to_string(value);
}

// `end` is exclusive, while the text shows the last row included: 4 and 5 give "row 4", 4 and 8
// give "rows 4-7".
std::string rows_text(int first, int end) {
    return end - first == 1 ? string_format("row %d", first) : string_format("rows %d-%d", first, end - 1);
}

// Half-open, [first, end), so the length is end - first and the rows between two ranges number
// next.first - previous.end.
struct Range {
    int first;
    int end;
};

// Rows in [0, rows) for which `differs` holds, as ranges; differing rows
// closer than `gap` rows join one range, so that one edit of a phrase reads
// as one change.
template <typename Differs>
std::vector<Range> differing_ranges(int rows, int gap, Differs differs) {
    std::vector<Range> ranges;
    for (int k = 0; k < rows; ++k) {
        if (!differs(k)) continue;
        // k - end is the number of equal rows since the last difference. With a gap of 16 and a
        // difference in row 0, the range ends at 1: row 16 joins it (15 < 16), row 17 starts a new
        // one (16 is not below 16). A gap of 1 joins adjacent rows only.
        if (!ranges.empty() && k - ranges.back().end < gap) {
            ranges.back().end = k + 1;
        } else {
            ranges.push_back({k, k + 1});
        }
    }
    return ranges;
}

// Works in two passes over the ranges of differing rows: the first pairs ranges that are one
// phrase moved elsewhere, the second reports what is left as cell changes. The moves must come
// first, or the same edit would be told once as cleared cells and again as new ones. Both blocks
// need the same columns, which the caller has checked.
void diff_cells(const ModuleLayout& a, const ModuleLayout& b, int channel, int gap, std::vector<SongChange>& out) {
    const ChannelBlock& block_a = a.channels[channel];
    const ChannelBlock& block_b = b.channels[channel];
    Cells cells_a{channel_columns(block_a.type, block_a.voices), &block_a};
    Cells cells_b{channel_columns(block_b.type, block_b.voices), &block_b};
    // The longer pattern sets the count; rows past the shorter one read as empty, so extra rows
    // that hold nothing make no change.
    const int rows = std::max(block_a.row_count, block_b.row_count);
    const std::vector<Range> ranges =
        differing_ranges(rows, gap, [&](int k) { return !cells_a.row_equal(k, cells_b, k); });
    // Marks ranges used up by a move, as its source or its target. It keeps a range out of a
    // second move and out of the second pass.
    std::vector<bool> taken(ranges.size(), false);

    // A phrase moved: the rows of one range in a are those of another range
    // in b, and the first range is empty in b.
    for (size_t i = 0; i < ranges.size(); ++i) {
        // The test of taken[i] ends the search once range i has found its target, and skips the
        // search when i already serves as the target of an earlier move.
        for (size_t j = 0; j < ranges.size() && !taken[i]; ++j) {
            if (i == j || taken[j]) continue;
            const Range from = ranges[i];
            const Range to = ranges[j];
            const int length = from.end - from.first;
            // Ranges begin and end on rows that differ, so the two sides of a pure move have equal
            // lengths.
            if (to.end - to.first != length) continue;
            // Cell by cell: what b cleared at `from` is what it wrote at `to`,
            // over cells that were empty there, and nothing else changed.
            bool moved = true;
            for (int k = 0; k < length && moved; ++k) {
                for (size_t c = 0; c < cells_a.columns.size() && moved; ++c) {
                    const int column = static_cast<int>(c);
                    const uint8_t empty = empty_cell(cells_a.columns[c].kind);
                    const uint8_t was = cells_a.at(from.first + k, column);
                    const uint8_t cleared = cells_b.at(from.first + k, column);
                    const uint8_t under = cells_a.at(to.first + k, column);
                    const uint8_t written = cells_b.at(to.first + k, column);
                    // A cell untouched at both places says nothing against a move, such as a
                    // column that the phrase does not use.
                    if (was == cleared && under == written) continue;
                    // For a note 60 moved from row 0 to row 32, `was` and `written` are 60 while
                    // `cleared` and `under` are empty, so the test holds. If the target held
                    // another note before, `under` is not empty and the pair is rejected; both
                    // ranges then stay for the second pass unless another pairing fits.
                    moved = was != cleared && under != written && cleared == empty && under == empty && was == written;
                }
            }
            if (!moved) continue;
            taken[i] = taken[j] = true;
            // The positional fields are what, channel, first_row, end_row, cells, to_row and text.
            // The cell count starts at 0 and is filled in below.
            SongChange change{"moved", channel, from.first, from.end, 0, to.first, ""};
            for (int k = 0; k < length; ++k) {
                for (size_t c = 0; c < cells_a.columns.size(); ++c) {
                    const int column = static_cast<int>(c);
                    // Counts at the source alone, so a moved cell counts once and not again where
                    // it landed.
                    if (cells_a.at(from.first + k, column) != cells_b.at(from.first + k, column)) ++change.cells;
                }
            }
            change.text = string_format("%s moved to rows %d-%d", rows_text(from.first, from.end).c_str(), to.first,
                                        to.end - 1);
            out.push_back(change);
        }
    }

    // Second pass: each range that no move used becomes one change, with its cells either listed
    // or summed up by column.
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (taken[i]) continue;
        const Range range = ranges[i];
        SongChange change{"cells", channel, range.first, range.end, 0, -1, ""};
        std::vector<std::string> listed;
        std::vector<int> per_column(cells_a.columns.size(), 0);
        for (int k = range.first; k < range.end; ++k) {
            for (size_t c = 0; c < cells_a.columns.size(); ++c) {
                const uint8_t old_value = cells_a.at(k, static_cast<int>(c));
                const uint8_t new_value = cells_b.at(k, static_cast<int>(c));
                if (old_value == new_value) continue;
                ++change.cells;
                ++per_column[c];
                // Lets in up to seven entries, one more than is printed, which bounds the work on
                // a large edit. Whenever the total stays at six or fewer, the list is complete,
                // and it is used in that case alone.
                if (listed.size() <= LISTED_CELLS) {
                    const ColumnInfo& column = cells_a.columns[c];
                    listed.push_back(string_format("row %d %s %s -> %s", k, column.name.c_str(),
                                                   value_text(column, old_value).c_str(),
                                                   value_text(column, new_value).c_str()));
                }
            }
        }
        // Decided on the full count, not on the list's size: six cells are listed one by one,
        // seven become a summary that names the columns touched.
        if (change.cells <= LISTED_CELLS) {
            for (size_t n = 0; n < listed.size(); ++n) change.text += (n == 0 ? "" : ", ") + listed[n];
        } else {
            std::string columns;
            for (size_t c = 0; c < per_column.size(); ++c) {
                if (per_column[c] == 0) continue;
                columns += (columns.empty() ? "" : ", ") + cells_a.columns[c].name;
            }
            change.text = string_format("%s: %d cells differ (%s)", rows_text(range.first, range.end).c_str(),
                                        change.cells, columns.c_str());
        }
        out.push_back(change);
    }
}

// The same grouping and listing as diff_cells, for the three master track columns, without the
// search for moves. The changes carry channel 0 whichever channel holds the track.
void diff_master(const ModuleLayout& a, const ModuleLayout& b, int gap, std::vector<SongChange>& out) {
    static const char* const COLUMNS[MASTER_TRACK_COLUMNS] = {"volume", "rows_per_beat", "bpm"};
    auto column = [](const ModuleLayout& layout, int c, int row) -> uint8_t {
        // A missing track and rows past the track's length both read as NO_CHANGE. Adding a track
        // that sets nothing is therefore no change, and the arrays are not read out of range.
        if (!layout.has_master_track || row >= layout.master.length) return NO_CHANGE;
        const uint8_t* columns[MASTER_TRACK_COLUMNS] = {layout.master.volume, layout.master.rows_per_beat,
                                                        layout.master.bpm};
        return columns[c][row];
    };
    // With no master track on either side this is 0, so there are no ranges and nothing is
    // reported.
    const int rows = std::max(a.has_master_track ? a.master.length : 0, b.has_master_track ? b.master.length : 0);
    const std::vector<Range> ranges = differing_ranges(rows, gap, [&](int k) {
        for (int c = 0; c < MASTER_TRACK_COLUMNS; ++c) {
            if (column(a, c, k) != column(b, c, k)) return true;
        }
        return false;
    });
    for (const Range& range : ranges) {
        SongChange change{"master", 0, range.first, range.end, 0, -1, ""};
        std::string listed;
        bool differs[MASTER_TRACK_COLUMNS] = {};
        for (int k = range.first; k < range.end; ++k) {
            for (int c = 0; c < MASTER_TRACK_COLUMNS; ++c) {
                const uint8_t old_value = column(a, c, k);
                const uint8_t new_value = column(b, c, k);
                if (old_value == new_value) continue;
                ++change.cells;
                differs[c] = true;
                auto text = [](uint8_t v) { return v == NO_CHANGE ? std::string("(unset)") : std::to_string(v); };
                // Each differing cell is added here, whatever their number; the text is dropped
                // below when the count passes the limit.
                listed += string_format("%srow %d %s %s -> %s", listed.empty() ? "" : ", ", k, COLUMNS[c],
                                        text(old_value).c_str(), text(new_value).c_str());
            }
        }
        if (change.cells <= LISTED_CELLS) {
            change.text = "master track " + listed;
        } else {
            std::string columns;
            for (int c = 0; c < MASTER_TRACK_COLUMNS; ++c) {
                if (differs[c]) columns += std::string(columns.empty() ? "" : ", ") + COLUMNS[c];
            }
            change.text = string_format("master track %s: %d cells differ (%s)",
                                        rows_text(range.first, range.end).c_str(), change.cells, columns.c_str());
        }
        out.push_back(change);
    }
}

// Matches the sends of each channel pair by position. If a has amounts 100 and 50 for a pair and b
// has just 50, this gives "amount 100 -> 50" and then "(amount 50) removed". The maps are sorted
// by source and then destination, so the changes come out in that order and not in the modules'
// route order.
void diff_routes(const ModuleLayout& a, const ModuleLayout& b, const std::vector<std::string>& names_a,
                 const std::vector<std::string>& names_b, std::vector<SongChange>& out) {
    // Routes as a multiset of (source, destination) with their amounts; the
    // k-th send between two channels in a meets the k-th in b.
    using Key = std::pair<int, int>;
    std::map<Key, std::vector<int>> amounts_a;
    std::map<Key, std::vector<int>> amounts_b;
    for (const Route& r : a.routes) amounts_a[{r.source, r.destination}].push_back(r.amount);
    for (const Route& r : b.routes) amounts_b[{r.source, r.destination}].push_back(r.amount);
    // The caller passes the layout and names of the side that holds the route: a for removed or
    // changed routes, b for added ones.
    auto route_text = [&](const ModuleLayout& layout, const std::vector<std::string>& names, Key key) {
        return channel_label(layout, names, key.first) + " -> " + channel_label(layout, names, key.second);
    };
    bool any = false;
    for (const auto& [key, list] : amounts_a) {
        const auto found = amounts_b.find(key);
        // A pair that b lacks counts as 0 sends, so the test k >= other below is true for each of
        // a's sends and `found` is not dereferenced at end().
        const size_t other = found == amounts_b.end() ? 0 : found->second.size();
        for (size_t k = 0; k < list.size(); ++k) {
            if (k >= other) {
                out.push_back({"route", key.first, -1, -1, 0, -1,
                               string_format("route %s (amount %d) removed", route_text(a, names_a, key).c_str(), list[k])});
                any = true;
            } else if (found->second[k] != list[k]) {
                out.push_back({"route", key.first, -1, -1, 0, -1,
                               string_format("route %s amount %d -> %d", route_text(a, names_a, key).c_str(), list[k],
                                             found->second[k])});
                any = true;
            }
        }
    }
    for (const auto& [key, list] : amounts_b) {
        const auto found = amounts_a.find(key);
        const size_t other = found == amounts_a.end() ? 0 : found->second.size();
        // The first `other` sends were already compared by the loop above; starting here reports
        // just the surplus ones in b.
        for (size_t k = other; k < list.size(); ++k) {
            out.push_back({"route", key.first, -1, -1, 0, -1,
                           string_format("route %s (amount %d) added", route_text(b, names_b, key).c_str(), list[k])});
            any = true;
        }
    }
    // Reached with equal amounts for each pair, so what can still differ is how the pairs
    // interleave. One line is enough for that, hence the break at the first mismatch.
    if (!any && a.routes.size() == b.routes.size()) {
        for (size_t k = 0; k < a.routes.size(); ++k) {
            const Route& x = a.routes[k];
            const Route& y = b.routes[k];
            if (x.source != y.source || x.destination != y.destination || x.amount != y.amount) {
                out.push_back({"route", -1, -1, -1, 0, -1, "the same routes in another order"});
                break;
            }
        }
    }
}

// The channel numbers in processing order with single spaces between them, as in "3 1 0"; an empty
// order gives an empty text.
std::string order_text(const ModuleLayout& layout) {
    std::string text;
    for (uint8_t channel : layout.order) {
        if (!text.empty()) text += ' ';
        text += std::to_string(channel);
    }
    return text;
}

}  // namespace

// A non-empty name wins before the channel count is looked at, so a name can label an index the
// layout does not have. An index outside the layout becomes its bare number, which also keeps it
// away from the types array. "master" is kept for channel 0; a master track elsewhere gets its
// type word and number.
std::string channel_label(const ModuleLayout& layout, const std::vector<std::string>& names, int channel) {
    if (channel >= 0 && static_cast<size_t>(channel) < names.size() && !names[channel].empty()) return names[channel];
    if (channel < 0 || channel >= layout.channel_count) return std::to_string(channel);
    const uint8_t type = layout.types[channel];
    if (channel == 0 && type == CHANNEL_MASTER_TRACK) return "master";
    return channel_type_word(type) + std::to_string(channel);
}

// Collects changes in a fixed order: header values, channels, processing order, routes, master
// track. Channels are matched by index, not by name, so one inserted in the middle shows as
// changes to those after it. same_bytes is not set here and stays false, even when the list is
// empty.
SongDiff diff_modules(const ModuleLayout& a, const ModuleLayout& b, const std::vector<std::string>& names_a,
                      const std::vector<std::string>& names_b) {
    SongDiff diff;
    std::vector<SongChange>& out = diff.changes;
    if (a.bpm != b.bpm) out.push_back({"bpm", -1, -1, -1, 0, -1, string_format("bpm %d -> %d", a.bpm, b.bpm)});
    if (a.rows_per_beat != b.rows_per_beat) {
        out.push_back({"rows_per_beat", -1, -1, -1, 0, -1,
                       string_format("rows_per_beat %d -> %d", a.rows_per_beat, b.rows_per_beat)});
    }
    if (a.song_rows != b.song_rows) {
        out.push_back({"song_rows", -1, -1, -1, 0, -1, string_format("song_rows %d -> %d", a.song_rows, b.song_rows)});
    }
    if (a.channel_count != b.channel_count) {
        out.push_back({"channels", -1, -1, -1, 0, -1,
                       string_format("%d channels -> %d", a.channel_count, b.channel_count)});
    }
    // Cells are compared over a bar of the earlier song's tempo at most
    // apart, so that the edits of one phrase make one change.
    const int gap = std::max(1, a.rows_per_beat * 4);
    // Channels present on both sides are compared; the surplus on either side is reported as
    // removed or added further down.
    const int channels = std::min(a.channel_count, b.channel_count);
    for (int i = 0; i < channels; ++i) {
        const std::string label_a = channel_label(a, names_a, i);
        const std::string label_b = channel_label(b, names_b, i);
        // A rename needs both name lists to reach this channel. Otherwise a name on one side would
        // be set against a made-up label such as "poly7" on the other.
        if (label_a != label_b && i < static_cast<int>(names_a.size()) && i < static_cast<int>(names_b.size())) {
            out.push_back({"channel", i, -1, -1, 0, -1, string_format("renamed %s -> %s", label_a.c_str(), label_b.c_str())});
        }
        const ChannelBlock& x = a.channels[i];
        const ChannelBlock& y = b.channels[i];
        if (x.type != y.type) {
            out.push_back({"channel", i, -1, -1, 0, -1,
                           string_format("%s -> %s", kind_name(x.type), kind_name(y.type))});
            // With different types the columns mean different things, so window and cells are not
            // compared.
            continue;
        }
        // The master track's rows are left to diff_master, which runs once at the end.
        if (x.type == CHANNEL_MASTER_TRACK) continue;
        if (!has_device(x.type)) continue;
        if (x.row_width != y.row_width) {
            out.push_back({"channel", i, -1, -1, 0, -1, string_format("voices=%d -> voices=%d", x.voices, y.voices)});
            // A different row width means a different set of columns, and the cell comparison uses
            // one set of indices for both sides.
            continue;
        }
        // A changed window does not end the comparison: the cells are still checked below, so one
        // channel can give both kinds of change.
        if (x.first_row != y.first_row || x.last_row != y.last_row) {
            out.push_back({"channel", i, -1, -1, 0, -1,
                           string_format("window %d-%d -> %d-%d", x.first_row, x.last_row, y.first_row, y.last_row)});
        }
        diff_cells(a, b, i, gap, out);
    }
    // At most one of this loop and the next runs, since `channels` is the smaller count. Removed
    // channels take their kind from a, added ones from b.
    for (int i = channels; i < a.channel_count; ++i) {
        out.push_back({"channel", i, -1, -1, 0, -1, string_format("%s removed", kind_name(a.types[i]))});
    }
    for (int i = channels; i < b.channel_count; ++i) {
        out.push_back({"channel", i, -1, -1, 0, -1, string_format("%s added", kind_name(b.types[i]))});
    }
    if (a.order != b.order) {
        out.push_back({"order", -1, -1, -1, 0, -1,
                       string_format("order %s -> %s", order_text(a).c_str(), order_text(b).c_str())});
    }
    diff_routes(a, b, names_a, names_b, out);
    diff_master(a, b, gap, out);
    return diff;
}

}  // namespace zef
