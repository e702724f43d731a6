// What a session keeps in its snapshot cache, and when: the state at the
// rows of the interval, of the recent ring and of the anchor, as it renders
// past them.
#include "api/session.h"

#include <algorithm>

namespace zef {

void Session::choose_interval(size_t budget) {
    cache_.plan(budget, song_->snapshot().bytes, rows());
}

void Session::pin_anchor() {
    anchor_row_ = -1;
    if (!exact_ || cache_.recent_slots() == 0) return;
    const int32_t row = here();
    const Kept* there = nearest_snapshot(row);
    if (there != nullptr && there->row == row) return;
    cache_.pin(Kept{row, heard_mutes(), state_here()});
}

void Session::keep(int32_t row, std::vector<uint8_t> mutes, std::shared_ptr<const SongSnapshot> state) {
    cache_.keep(Kept{row, std::move(mutes), std::move(state)});
}

std::shared_ptr<const SongSnapshot> Session::state_here() const {
    return captured_ ? captured_ : std::make_shared<const SongSnapshot>(song_->snapshot());
}

void Session::keep_snapshot() {
    const int32_t row = here();
    if (!exact_ || row % cache_.interval() != 0 || (row >= rows() && row != 0)) return;
    std::vector<uint8_t> mutes = heard_mutes();
    const Kept* there = nearest_snapshot(row);
    if (there != nullptr && there->row == row && (row == 0 || there->mutes == mutes)) return;
    keep(row, std::move(mutes), state_here());
}

void Session::keep_recent() {
    const int32_t row = here();
    if (!exact_ || cache_.recent_slots() == 0 || row % RECENT_STEP != 0 || row % cache_.interval() == 0 ||
        row >= rows()) {
        return;
    }
    std::vector<uint8_t> mutes = heard_mutes();
    if (cache_.has_recent(row, mutes)) return;  // a loop plays the same rows again
    if (!cache_.recent_full()) {
        cache_.add_recent(Kept{row, std::move(mutes), state_here()});
        return;
    }
    Kept& slot = cache_.oldest_recent();
    slot.row = row;
    slot.mutes = std::move(mutes);
    if (captured_) {
        slot.state = captured_;
    } else if (slot.state.use_count() == 1) {
        // Held by no successor: overwritten in place, so that playing
        // allocates nothing. The snapshot was made non-const (make_shared
        // below); only the sharing sees it as const.
        song_->snapshot_into(const_cast<SongSnapshot&>(*slot.state));
    } else {
        slot.state = std::make_shared<const SongSnapshot>(song_->snapshot());
    }
}

const Session::Kept* Session::nearest_snapshot(int32_t row) const { return cache_.nearest(row, heard_mutes()); }

}  // namespace zef
