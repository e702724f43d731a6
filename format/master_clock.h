// The master clock: one walk over the song's rows with the master track
// applied, giving the volume, the tempo and the frames of every row. The
// song's renders, the loader's checks, the row counts of `frames_in_rows`
// the module report and the song compiler's checks all walk tempo with it.
#pragma once

#include <cstdint>

#include "format/module_format.h"
#include "format/module_layout.h"

namespace zef {

// A plain value (it points into no layout), so that a song's state copies
// with it; each step reads the master track from the layout it is given.
class MasterClock {
public:
    // Before row 0 of `layout`: the header's tempo, the start volume. Rows of
    // the master track apply up to its length (or `master_rows` when that is
    // fewer).
    explicit MasterClock(const ModuleLayout& layout, int64_t master_rows = INT64_MAX)
        : bpm_(layout.bpm), rows_per_beat_(layout.rows_per_beat) {
        if (layout.has_master_track) master_rows_ = master_rows < layout.master.length ? master_rows : layout.master.length;
    }

    // The same for a master track that is not in a layout yet (the song
    // compiler's): `master_rows` rows of it apply.
    MasterClock(int bpm, int rows_per_beat, int64_t master_rows)
        : master_rows_(master_rows), bpm_(bpm), rows_per_beat_(rows_per_beat) {}

    // Starts the next row: applies its master track row from `layout` (the
    // one the clock was made for), if it has one; a byte of 255 leaves its
    // value as it was.
    void advance(const ModuleLayout& layout) {
        const int64_t r = row_;
        if (r < master_rows_) {
            advance(layout.master.volume[r], layout.master.rows_per_beat[r], layout.master.bpm[r]);
        } else {
            ++row_;
            changed_ = false;
        }
    }

    // Starts the next row with these master track bytes.
    void advance(uint8_t volume, uint8_t rows_per_beat, uint8_t bpm) {
        ++row_;
        changed_ = volume != NO_CHANGE || rows_per_beat != NO_CHANGE || bpm != NO_CHANGE;
        if (volume != NO_CHANGE) volume_ = volume;
        if (rows_per_beat != NO_CHANGE) rows_per_beat_ = rows_per_beat;
        if (bpm != NO_CHANGE) bpm_ = bpm;
    }

    // Rows started so far: the row just started is row() - 1.
    int64_t row() const { return row_; }
    // The master track rows that apply: the clock stays as it is after them.
    int64_t master_rows() const { return master_rows_; }
    // Whether the row just started had a master track row that changes something.
    bool changed() const { return changed_; }

    int bpm() const { return bpm_; }
    int rows_per_beat() const { return rows_per_beat_; }
    uint8_t volume() const { return volume_; }
    int rows_per_minute() const { return bpm_ * rows_per_beat_; }
    // Defined once rows_per_minute() is at least MIN_ROWS_PER_MINUTE (the
    // loader refuses modules in which it is not).
    int32_t frames_per_row() const { return FRAMES_PER_MINUTE / rows_per_minute(); }

private:
    int64_t master_rows_ = 0;
    int64_t row_ = 0;
    int bpm_;
    int rows_per_beat_;
    uint8_t volume_ = START_MASTER_VOLUME;
    bool changed_ = false;
};

}  // namespace zef
