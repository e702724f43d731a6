// A capture's rows over one threaded walk.
#include "engine/walk_capture.h"

#include <algorithm>

namespace zef::walk {

void CaptureRows::begin(int32_t rows) {
    wanted_.assign(static_cast<size_t>(rows), 0);
    rows_.clear();
    // Without a capture rows_ stays empty, so plan_limit and complete hold nothing back.
    for (int32_t row = 0; capture_ != nullptr && row < rows; ++row) {
        if (!capture_->wanted(row)) continue;
        wanted_[static_cast<size_t>(row)] = 1;
        rows_.push_back(row);
    }
    next_ = 0;
}

int32_t CaptureRows::plan_limit(int32_t row, int32_t limit, int32_t ring) const {
    if (next_ >= rows_.size()) return limit;
    // With ring 8, limit 100 and row 20 wanted next, row 5 gives 36 and row 40 gives 41.
    return std::min(limit, std::max(row + 1, rows_[next_] + AHEAD_RINGS * ring));
}

}  // namespace zef::walk
