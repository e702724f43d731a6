// Digests of the state along the song, and what a successor takes of the
// session it came from once their states meet.
#include "api/session.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zef {

namespace {

// FNV-1a over the mutes: which marks were rendered with which mutes.
uint64_t mutes_key(const std::vector<uint8_t>& mutes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t m : mutes) h = (h ^ m) * 0x100000001B3ull;
    return h;
}

}  // namespace

void Session::set_state_marks(bool on) {
    marks_on_ = on;
    if (!on) {
        std::fill(marks_.begin(), marks_.end(), Mark{});
        ancestor_.reset();
    }
}

bool Session::mark_row() {
    const int32_t row = here();
    if (!marks_on_ || !exact_ || row % MARK_STEP != 0 || row > rows() || row == marked_row_) return false;
    for (size_t c = 0; c < mark_mutes_.size(); ++c) mark_mutes_[c] = song_->muted(static_cast<int>(c)) ? 1 : 0;
    Mark& mark = marks_[static_cast<size_t>(row / MARK_STEP)];
    const bool told = captured_ ? digest_snapshot(*captured_, song_->layout(), mark_mutes_, mark.digest)
                                : digest_song_state(*song_, mark_mutes_, mark.digest);
    if (!told) {
        mark.known = false;
        ancestor_.reset();  // a device that cannot be told: the states never meet
        return false;
    }
    mark.known = true;
    mark.mutes = mutes_key(mark_mutes_);
    marked_row_ = row;
    if (!ancestor_ || row < ancestor_->from_row) return false;
    if (row > ancestor_->last_kept && live_ancestor_ == nullptr) {
        ancestor_.reset();  // nothing of it lies ahead any more
        return false;
    }
    const Mark& theirs = ancestor_->marks[static_cast<size_t>(row / MARK_STEP)];
    if (!theirs.known || !(theirs.digest == mark.digest)) return false;
    take_ancestor_states(row);
    return true;
}

void Session::take_ancestor_states(int32_t row) {
    // The states are the same at `row` with the present mutes, and so are
    // the pattern rows from there: whatever the ancestor knew of the rows
    // from `row` on under these mutes holds here (under others it may not).
    converged_ = row;
    const uint64_t key = marks_[static_cast<size_t>(row / MARK_STEP)].mutes;
    for (size_t k = static_cast<size_t>(row / MARK_STEP); k < marks_.size() && k < ancestor_->marks.size(); ++k) {
        if (ancestor_->marks[k].known && ancestor_->marks[k].mutes == key) marks_[k] = ancestor_->marks[k];
    }
    for (Kept& k : ancestor_->kept) {
        if (k.row < row || k.mutes != mark_mutes_) continue;
        if (k.row % cache_.interval() == 0) {
            keep(k.row, std::move(k.mutes), std::move(k.state));
        } else {
            cache_.add_recent(std::move(k));
        }
    }
    for (Kept& k : ancestor_->pinned) {
        if (k.row < row || cache_.recent_slots() == 0 || k.mutes != mark_mutes_) continue;
        cache_.pin(std::move(k));
    }
    ancestor_.reset();
}

void Session::jump_ahead(int32_t row) {
    const int32_t at = song_->state().row_counter;
    const Kept* from = nearest_snapshot(row);
    int32_t best = from != nullptr ? from->row : -1;
    const Session* live = live_ancestor_;
    const bool live_fits = live != nullptr && live->exact_ && live->song_->state().row_counter <= row &&
                           live->song_->state().row_counter >= converged_ && live->heard_mutes() == heard_mutes();
    if (live_fits && live->song_->state().row_counter > std::max(best, at)) {
        song_->restore_from(*live->song_);
    } else if (best > at) {
        song_->restore(*from->state);
    } else {
        return;
    }
    marked_row_ = -1;
}

}  // namespace zef
