// Digests of a song's state every MARK_STEP rows (song/state_digest.h),
// each with the mutes it was taken under, and what a successor holds of the
// session it came from until their states meet again after an edit: that
// session's digests, and its states after the rows the edit changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/snapshot_cache.h"
#include "song/state_digest.h"

namespace zef {

struct StateMark {
    bool known = false;
    uint64_t mutes = 0;  // a hash of the mutes it was rendered with
    StateDigest digest;  // of the state and those mutes
};

// Which marks were taken under which mutes.
uint64_t mutes_key(const std::vector<uint8_t>& mutes);

// What a successor keeps of the session it came from until their states
// meet: its digests, and its snapshots after the first changed row.
struct AncestorStates {
    int32_t from_row;  // the first row after the last changed one
    std::vector<StateMark> marks;
    std::vector<KeptState> kept;
    std::vector<KeptState> pinned;
    int32_t last_kept;  // the latest row of them
};

class StateMarks {
public:
    static constexpr int32_t MARK_STEP = 16;

    explicit StateMarks(int32_t rows) : marks_(static_cast<size_t>(std::max(rows, 0) / MARK_STEP + 1)) {}

    bool on() const { return on_; }
    // Off forgets every digest and the ancestor.
    void set_on(bool on);
    size_t bytes() const { return marks_.capacity() * sizeof(StateMark); }
    const std::vector<StateMark>& all() const { return marks_; }

    // The digest of `row` (a multiple of MARK_STEP inside the song), to be
    // written; and the row of the last one written, until the state moves.
    StateMark& at(int32_t row) { return marks_[static_cast<size_t>(row / MARK_STEP)]; }
    int32_t marked_row() const { return marked_row_; }
    void set_marked_row(int32_t row) { marked_row_ = row; }
    void state_moved() { marked_row_ = -1; }

    // Another session's digests of the rows up to `row`, which hold here.
    void inherit(const StateMarks& from, int32_t row);

    AncestorStates* ancestor() const { return ancestor_.get(); }
    void hold(std::unique_ptr<AncestorStates> ancestor) { ancestor_ = std::move(ancestor); }
    void drop_ancestor() { ancestor_.reset(); }
    // Whether the digest at `row` is the ancestor's there.
    bool meets_ancestor(int32_t row) const;
    // The states met at `row`: the ancestor's digests from there, of the
    // same mutes, are ours. The ancestor is then the caller's to take apart.
    std::unique_ptr<AncestorStates> met(int32_t row);
    int32_t converged() const { return converged_; }

private:
    bool on_ = true;
    std::vector<StateMark> marks_;  // by row / MARK_STEP
    int32_t marked_row_ = -1;
    std::unique_ptr<AncestorStates> ancestor_;
    int32_t converged_ = -1;
};

}  // namespace zef
