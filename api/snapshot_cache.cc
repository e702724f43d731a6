// The states a session keeps: at every interval, a ring of recent rows,
// and the rows of the last seeks.
#include "api/snapshot_cache.h"

#include <algorithm>
#include <iterator>

namespace zef {

void SnapshotCache::plan(size_t budget, size_t state_bytes, int32_t rows) {
    // Row 0's state is as large as any: delay lines and voices are made at
    // load. Keep at most budget / size snapshots, and at least one every
    // 1024 rows however small the budget. Up to a third of them (at most
    // three: the last 48 rows) go to the recent ones, and two to the rows of
    // the last seeks.
    budget_ = budget;
    state_bytes_ = std::max<size_t>(state_bytes, 1);
    const size_t fit = budget_ / state_bytes_;
    recent_slots_ = std::min<size_t>(fit / 3, 3);
    const size_t count = std::max<size_t>(fit - recent_slots_ - (recent_slots_ > 0 ? PINNED_SLOTS : 0), 2);
    const int32_t song_rows = std::max(rows, 1);
    int32_t interval = static_cast<int32_t>((static_cast<size_t>(song_rows) + count - 2) / (count - 1));
    interval = std::clamp(interval, 16, 1024);
    interval_ = (interval + 15) / 16 * 16;
    if (recent_.size() > recent_slots_) {
        recent_.resize(recent_slots_);
        recent_next_ = 0;
    }
}

void SnapshotCache::set_budget(size_t budget, int32_t rows) {
    plan(budget, state_bytes_, rows);
    std::erase_if(snapshots_, [&](const KeptState& k) { return k.row % interval_ != 0; });
}

size_t SnapshotCache::bytes() const {
    size_t total = 0;
    for (const std::vector<KeptState>* kept : {&snapshots_, &recent_, &pinned_}) {
        for (const KeptState& k : *kept) total += k.state->bytes;
    }
    return total;
}

const KeptState* SnapshotCache::nearest(int32_t row, const std::vector<uint8_t>& mutes) const {
    const KeptState* best = nullptr;
    for (const KeptState& k : snapshots_) {
        if (k.row > row) break;
        // Row 0's state is the same whatever the mutes.
        if (k.row == 0 || k.mutes == mutes) best = &k;
    }
    for (const std::vector<KeptState>* kept : {&recent_, &pinned_}) {
        for (const KeptState& k : *kept) {
            if (k.row <= row && (best == nullptr || k.row > best->row) && k.mutes == mutes) best = &k;
        }
    }
    return best;
}

void SnapshotCache::keep(KeptState kept) {
    auto at = std::lower_bound(snapshots_.begin(), snapshots_.end(), kept.row,
                               [](const KeptState& k, int32_t r) { return k.row < r; });
    if (at != snapshots_.end() && at->row == kept.row) {
        *at = std::move(kept);
    } else {
        snapshots_.insert(at, std::move(kept));
    }
}

bool SnapshotCache::has_recent(int32_t row, const std::vector<uint8_t>& mutes) const {
    return std::any_of(recent_.begin(), recent_.end(), [&](const KeptState& k) { return k.row == row && k.mutes == mutes; });
}

KeptState& SnapshotCache::oldest_recent() {
    KeptState& slot = recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % recent_.size();
    return slot;
}

void SnapshotCache::add_recent(KeptState kept, bool if_room) {
    if (recent_slots_ == 0) return;
    if (!recent_full()) {
        recent_.push_back(std::move(kept));
    } else if (!if_room) {
        oldest_recent() = std::move(kept);
    }
}

void SnapshotCache::pin(KeptState kept) {
    if (pinned_.size() >= PINNED_SLOTS) pinned_.erase(pinned_.begin());
    pinned_.push_back(std::move(kept));
}

bool SnapshotCache::use_pin(int32_t row, const std::vector<uint8_t>& mutes) {
    for (size_t k = 0; k < pinned_.size(); ++k) {
        if (pinned_[k].row == row && pinned_[k].mutes == mutes) {
            const auto at = pinned_.begin() + static_cast<std::ptrdiff_t>(k);
            std::rotate(at, std::next(at), pinned_.end());
            return true;
        }
    }
    return false;
}

}  // namespace zef
