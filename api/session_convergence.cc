// Digests of the state along the song, and what a successor takes of the
// session it came from once their states meet.
#include "api/session.h"

#include <algorithm>

namespace zef {

bool Session::mark_row() {
    const int32_t row = here();
    // With exact_ false the live state is not the song's own under the present mutes, so a digest
    // of it would describe no row of the song. The marked_row test keeps a second call at the same
    // row from digesting again.
    if (!marks_.on() || !exact_ || row % MARK_STEP != 0 || row > rows() || row == marks_.marked_row()) return false;
    for (size_t c = 0; c < mark_mutes_.size(); ++c) mark_mutes_[c] = song_->muted(static_cast<int>(c)) ? 1 : 0;
    StateMark& mark = marks_.at(row);
    const bool told = captured_ ? digest_snapshot(*captured_, song_->layout(), mark_mutes_, mark.digest)
                                : digest_song_state(*song_, mark_mutes_, mark.digest);
    if (!told) {
        mark.known = false;
        marks_.drop_ancestor();  // a device that cannot be told: the states never meet
        return false;
    }
    mark.known = true;
    mark.mutes = mutes_key(mark_mutes_);
    marks_.set_marked_row(row);
    const AncestorStates* ancestor = marks_.ancestor();
    if (ancestor == nullptr || row < ancestor->from_row) return false;
    // In replace the ancestor's live state may lie beyond its last kept snapshot, so the search
    // goes on past last_kept there.
    if (row > ancestor->last_kept && live_ancestor_ == nullptr) {
        marks_.drop_ancestor();  // nothing of it lies ahead any more
        return false;
    }
    if (!marks_.meets_ancestor(row)) return false;
    // Relies on mark_mutes_ as filled above: it filters the ancestor's states by them.
    take_ancestor_states(row);
    return true;
}

void Session::take_ancestor_states(int32_t row) {
    std::unique_ptr<AncestorStates> ancestor = marks_.met(row);
    for (Kept& k : ancestor->kept) {
        // States before the meeting row belong to the old song, and those under other mutes would
        // sound wrong here.
        if (k.row < row || k.mutes != mark_mutes_) continue;
        // With an interval of 64, row 128 goes to the regular snapshots and row 136 to the recent
        // ones.
        if (k.row % cache_.interval() == 0) {
            keep(k.row, std::move(k.mutes), std::move(k.state));
        } else {
            cache_.add_recent(std::move(k));
        }
    }
    for (Kept& k : ancestor->pinned) {
        if (k.row < row || cache_.recent_slots() == 0 || k.mutes != mark_mutes_) continue;
        cache_.pin(std::move(k));
    }
}

void Session::jump_ahead(int32_t row) {
    const int32_t at = song_->state().row_counter;
    const Kept* from = nearest_snapshot(row);
    int32_t best = from != nullptr ? from->row : -1;
    const Session* live = live_ancestor_;
    const bool live_fits = live != nullptr && live->exact_ && live->song_->state().row_counter <= row &&
                           live->song_->state().row_counter >= marks_.converged() && live->heard_mutes() == heard_mutes();
    // At row 40 with a snapshot at 96 and the live session at 100, a jump towards 120 copies the
    // live state; on a tie the snapshot is used.
    if (live_fits && live->song_->state().row_counter > std::max(best, at)) {
        song_->restore_from(*live->song_);
    } else if (best > at) {
        song_->restore(*from->state);
    } else {
        return;
    }
    marks_.state_moved();
}

}  // namespace zef
