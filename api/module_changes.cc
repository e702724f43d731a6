// Where two modules begin and end to differ, row by row.
#include "api/module_changes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "format/module_format.h"

namespace zef {

namespace {

// First row at which two columns of row bytes differ; rows past the end of
// one of them count as different from any row that is there.
int32_t first_difference(const uint8_t* a, int a_rows, const uint8_t* b, int b_rows) {
    // Only the rows both columns have can be compared byte by byte; the lengths settle the rest.
    const int common = std::min(a_rows, b_rows);
    for (int k = 0; k < common; ++k) {
        if (a[k] != b[k]) return k;
    }
    // INT32_MAX leaves a caller's running minimum as it was. Columns of 32 and 48 rows that agree
    // on the first 32 give 32, the first row only one of them has.
    return a_rows == b_rows ? INT32_MAX : common;
}

bool same_graph(const ModuleLayout& a, const ModuleLayout& b) {
    if (a.channel_count != b.channel_count || a.order != b.order || a.types != b.types) return false;
    if (a.has_master_track != b.has_master_track || a.bpm != b.bpm || a.rows_per_beat != b.rows_per_beat) return false;
    if (a.routes.size() != b.routes.size()) return false;
    // Routes are compared by position, so the same routes listed in another order count as a
    // different graph.
    for (size_t i = 0; i < a.routes.size(); ++i) {
        const Route& r = a.routes[i];
        const Route& s = b.routes[i];
        if (r.source != s.source || r.destination != s.destination || r.amount != s.amount) return false;
    }
    for (size_t c = 0; c < a.channels.size(); ++c) {
        const ChannelBlock& x = a.channels[c];
        const ChannelBlock& y = b.channels[c];
        if (x.first_row != y.first_row || x.last_row != y.last_row || x.voices != y.voices ||
            x.row_width != y.row_width) {
            return false;
        }
    }
    return true;
}

}  // namespace

int32_t first_changed_row(const ModuleLayout& before, const ModuleLayout& after) {
    // This has to come first: the loops below index both modules with the channel count and row
    // widths of `before`. A result of 0 also makes Session::successor return before it hands on
    // any digests or snapshots.
    if (!same_graph(before, after)) return 0;
    // Starting from the shorter song caps the result, so INT32_MAX never gets out; a negative
    // song_rows counts as 0.
    int32_t first = std::min(std::max(before.song_rows, 0), std::max(after.song_rows, 0));
    if (before.has_master_track) {
        const MasterTrackView& m = before.master;
        const MasterTrackView& n = after.master;
        for (const auto& [x, y] : {std::pair{m.volume, n.volume}, {m.rows_per_beat, n.rows_per_beat}, {m.bpm, n.bpm}}) {
            first = std::min(first, first_difference(x, m.length, y, n.length));
        }
    }
    for (size_t c = 0; c < before.channels.size(); ++c) {
        const ChannelBlock& x = before.channels[c];
        const ChannelBlock& y = after.channels[c];
        if (!has_device(x.type)) continue;
        for (int j = 0; j < x.row_width; ++j) {
            // A pattern is stored column after column, so column j starts j * row_count bytes in:
            // with 64 rows, column 2 starts at byte 128. Each side needs its own row_count, as the
            // two may differ.
            first = std::min(first, first_difference(x.pattern + static_cast<size_t>(j) * x.row_count, x.row_count,
                                                     y.pattern + static_cast<size_t>(j) * y.row_count, y.row_count));
        }
    }
    return first;
}

namespace {

// Last row at which two columns differ, as first_difference: rows past the
// end of the shorter differ from any.
int32_t last_difference(const uint8_t* a, int a_rows, const uint8_t* b, int b_rows) {
    // Lengths of 32 and 48 give 47 without a look at the bytes.
    if (a_rows != b_rows) return std::max(a_rows, b_rows) - 1;
    for (int k = a_rows - 1; k >= 0; --k) {
        if (a[k] != b[k]) return k;
    }
    // -1 is below any row, so it leaves a caller's running maximum alone.
    return -1;
}

}  // namespace

// song_rows plays no part here: Session::successor compares the two row counts itself before it
// uses the result.
int32_t last_changed_row(const ModuleLayout& before, const ModuleLayout& after) {
    int32_t last = -1;
    if (before.has_master_track) {
        const MasterTrackView& m = before.master;
        const MasterTrackView& n = after.master;
        for (const auto& [x, y] : {std::pair{m.volume, n.volume}, {m.rows_per_beat, n.rows_per_beat}, {m.bpm, n.bpm}}) {
            last = std::max(last, last_difference(x, m.length, y, n.length));
        }
    }
    // The graph is not checked here, so both loops stop at the smaller count to stay inside either
    // module.
    for (size_t c = 0; c < before.channels.size() && c < after.channels.size(); ++c) {
        const ChannelBlock& x = before.channels[c];
        const ChannelBlock& y = after.channels[c];
        if (!has_device(x.type)) continue;
        for (int j = 0; j < x.row_width && j < y.row_width; ++j) {
            last = std::max(last, last_difference(x.pattern + static_cast<size_t>(j) * x.row_count, x.row_count,
                                                  y.pattern + static_cast<size_t>(j) * y.row_count, y.row_count));
        }
    }
    return last;
}

}  // namespace zef
