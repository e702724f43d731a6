// Digests along the song, and the ancestor's until the states meet.
#include "api/state_marks.h"

#include <algorithm>

namespace zef {

uint64_t mutes_key(const std::vector<uint8_t>& mutes) {
    // FNV-1a.
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t m : mutes) h = (h ^ m) * 0x100000001B3ull;
    return h;
}

void StateMarks::set_on(bool on) {
    on_ = on;
    if (!on) {
        std::fill(marks_.begin(), marks_.end(), StateMark{});
        ancestor_.reset();
    }
}

void StateMarks::inherit(const StateMarks& from, int32_t row) {
    for (size_t k = 0; k < marks_.size() && k < from.marks_.size(); ++k) {
        if (static_cast<int32_t>(k) * MARK_STEP <= row) marks_[k] = from.marks_[k];
    }
}

bool StateMarks::meets_ancestor(int32_t row) const {
    const StateMark& theirs = ancestor_->marks[static_cast<size_t>(row / MARK_STEP)];
    return theirs.known && theirs.digest == marks_[static_cast<size_t>(row / MARK_STEP)].digest;
}

std::unique_ptr<AncestorStates> StateMarks::met(int32_t row) {
    // The states are the same at `row` with the present mutes, and so are
    // the pattern rows from there: whatever the ancestor knew of the rows
    // from `row` on under these mutes holds here (under others it may not).
    converged_ = row;
    const uint64_t key = marks_[static_cast<size_t>(row / MARK_STEP)].mutes;
    for (size_t k = static_cast<size_t>(row / MARK_STEP); k < marks_.size() && k < ancestor_->marks.size(); ++k) {
        if (ancestor_->marks[k].known && ancestor_->marks[k].mutes == key) marks_[k] = ancestor_->marks[k];
    }
    return std::move(ancestor_);
}

}  // namespace zef
