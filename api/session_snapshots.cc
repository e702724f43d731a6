// The snapshots a session keeps: at every interval, a ring of recent rows,
// and the rows of the last seeks.
#include "api/session.h"

#include <algorithm>

namespace zef {

void Session::choose_interval() {
    // Row 0's state is as large as any: delay lines and voices are made at
    // load. Keep at most budget / size snapshots, and at least one every
    // 1024 rows however small the budget. Up to a third of them (at most
    // three: the last 48 rows) go to the recent ones, and two to the rows of
    // the last seeks.
    const size_t each = std::max<size_t>(song_->snapshot().bytes, 1);
    snapshot_size_ = each;
    const size_t fit = budget_ / each;
    recent_slots_ = std::min<size_t>(fit / 3, 3);
    const size_t count = std::max<size_t>(fit - recent_slots_ - (recent_slots_ > 0 ? PINNED_SLOTS : 0), 2);
    const int32_t rows = std::max(this->rows(), 1);
    int32_t interval = static_cast<int32_t>((static_cast<size_t>(rows) + count - 2) / (count - 1));
    interval = std::clamp(interval, 16, 1024);
    interval_ = (interval + 15) / 16 * 16;
    if (recent_.size() > recent_slots_) {
        recent_.resize(recent_slots_);
        recent_next_ = 0;
    }
}

void Session::set_snapshot_budget(size_t bytes) {
    budget_ = bytes;
    choose_interval();
    std::erase_if(snapshots_, [&](const Kept& k) { return k.row % interval_ != 0; });
}

size_t Session::snapshot_bytes() const {
    size_t total = 0;
    for (const Kept& k : snapshots_) total += k.state->bytes;
    for (const Kept& k : recent_) total += k.state->bytes;
    for (const Kept& k : pinned_) total += k.state->bytes;
    return total;
}

void Session::pin_anchor() {
    anchor_row_ = -1;
    if (!exact_ || recent_slots_ == 0) return;
    const int32_t row = here();
    const Kept* there = nearest_snapshot(row);
    if (there != nullptr && there->row == row) return;
    if (pinned_.size() >= PINNED_SLOTS) pinned_.erase(pinned_.begin());
    pinned_.push_back(Kept{row, heard_mutes(), state_here()});
}

void Session::keep(int32_t row, std::vector<uint8_t> mutes, std::shared_ptr<const SongSnapshot> state) {
    auto at = std::lower_bound(snapshots_.begin(), snapshots_.end(), row,
                               [](const Kept& k, int32_t r) { return k.row < r; });
    if (at != snapshots_.end() && at->row == row) {
        *at = Kept{row, std::move(mutes), std::move(state)};
    } else {
        snapshots_.insert(at, Kept{row, std::move(mutes), std::move(state)});
    }
}

std::shared_ptr<const SongSnapshot> Session::state_here() const {
    return captured_ ? captured_ : std::make_shared<const SongSnapshot>(song_->snapshot());
}

void Session::keep_snapshot() {
    const int32_t row = here();
    if (!exact_ || row % interval_ != 0 || (row >= rows() && row != 0)) return;
    std::vector<uint8_t> mutes = heard_mutes();
    const Kept* there = nearest_snapshot(row);
    if (there != nullptr && there->row == row && (row == 0 || there->mutes == mutes)) return;
    keep(row, std::move(mutes), state_here());
}

void Session::keep_recent() {
    const int32_t row = here();
    if (!exact_ || recent_slots_ == 0 || row % RECENT_STEP != 0 || row % interval_ == 0 || row >= rows()) return;
    std::vector<uint8_t> mutes = heard_mutes();
    for (const Kept& k : recent_) {
        if (k.row == row && k.mutes == mutes) return;  // a loop plays the same rows again
    }
    if (recent_.size() < recent_slots_) {
        recent_.push_back(Kept{row, std::move(mutes), state_here()});
        return;
    }
    Kept& slot = recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % recent_.size();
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

const Session::Kept* Session::nearest_snapshot(int32_t row) const {
    const std::vector<uint8_t> mutes = heard_mutes();
    const Kept* best = nullptr;
    for (const Kept& k : snapshots_) {
        if (k.row > row) break;
        // Row 0's state is the same whatever the mutes.
        if (k.row == 0 || k.mutes == mutes) best = &k;
    }
    for (const std::vector<Kept>* kept : {&recent_, &pinned_}) {
        for (const Kept& k : *kept) {
            if (k.row <= row && (best == nullptr || k.row > best->row) && k.mutes == mutes) best = &k;
        }
    }
    return best;
}

}  // namespace zef
