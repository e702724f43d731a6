// The states a session keeps along its song, so that seeks and swaps start
// from the nearest one instead of row 0: one at every multiple of an
// interval chosen for the memory budget, a ring of recent ones over the
// last rows played, and pins at the rows of the last seeks. Each holds the
// mutes it was rendered with; only a state rendered with the present mutes
// serves (row 0's serves any).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "song/song.h"

namespace zef {

struct KeptState {
    int32_t row;
    std::vector<uint8_t> mutes;  // the mutes the state was rendered with
    std::shared_ptr<const SongSnapshot> state;  // shared with successors; never changed
};

class SnapshotCache {
public:
    // Rows between the recent ones; pins kept at most.
    static constexpr int32_t RECENT_STEP = 16;
    static constexpr size_t PINNED_SLOTS = 2;

    // Lays the cache out for a song of `rows` rows whose state takes
    // `state_bytes` bytes, within `budget` bytes.
    void plan(size_t budget, size_t state_bytes, int32_t rows);
    // Another budget: the states off the new interval are let go.
    void set_budget(size_t budget, int32_t rows);

    size_t budget() const { return budget_; }
    size_t state_bytes() const { return state_bytes_; }
    int32_t interval() const { return interval_; }
    size_t recent_slots() const { return recent_slots_; }
    size_t bytes() const;
    size_t count() const { return snapshots_.size(); }

    // The latest state at or before `row` rendered with `mutes`; null when
    // there is none.
    const KeptState* nearest(int32_t row, const std::vector<uint8_t>& mutes) const;

    // At its row of the interval (in place of one there).
    void keep(KeptState kept);
    // The ring of recent ones: whether it holds `row` under `mutes`; whether
    // it is full; its oldest slot, to be written over (the ring moves on).
    bool has_recent(int32_t row, const std::vector<uint8_t>& mutes) const;
    bool recent_full() const { return recent_.size() >= recent_slots_; }
    KeptState& oldest_recent();
    // Into the ring: in place of the oldest once it is full, or (`if_room`)
    // only while it is not.
    void add_recent(KeptState kept, bool if_room = false);
    // A pin, in place of the oldest one.
    void pin(KeptState kept);
    // A seek to `row`: true when a pin is there under `mutes`, which is
    // then the latest.
    bool use_pin(int32_t row, const std::vector<uint8_t>& mutes);

    const std::vector<KeptState>& interval_states() const { return snapshots_; }
    const std::vector<KeptState>& recent() const { return recent_; }
    const std::vector<KeptState>& pinned() const { return pinned_; }

private:
    size_t budget_ = 64u << 20;
    size_t state_bytes_ = 1;
    int32_t interval_ = 64;
    std::vector<KeptState> snapshots_;  // by row
    std::vector<KeptState> recent_;     // a ring, the oldest at recent_next_
    size_t recent_next_ = 0;
    size_t recent_slots_ = 0;
    // The rows of the last two seeks that jumped, the latest used last, so
    // that a loop that starts there again and again (a section being
    // edited) restores its start instead of rendering from the snapshot
    // before it, while a player seeks elsewhere now and then.
    std::vector<KeptState> pinned_;
};

}  // namespace zef
