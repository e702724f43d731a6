// Rendering ahead to a row without output: row by row on one thread, or in
// one walk on several that saves the states to keep on its way.
#include "api/session.h"

#include <algorithm>

#include "render/render_loop.h"

namespace zef {

namespace {

// Takes rows and throws them away: for rendering ahead to a row.
class DiscardRows : public RowSink {
public:
    bool row(int32_t, const float*, int32_t, uint8_t) override { return true; }
};

}  // namespace

// The states that a seek on several threads keeps, saved by the walk as it
// passes their rows, into snapshots made before it starts (so that the walk
// allocates nothing); each is handed to the session once complete.
class Session::SkipCapture final : public StateCapture {
public:
    SkipCapture(Session& session, int32_t from, std::vector<int32_t> rows, int32_t recent_from)
        : session_(session), from_(from), rows_(std::move(rows)), recent_from_(recent_from) {
        states_.reserve(rows_.size());
        for (size_t k = 0; k < rows_.size(); ++k) states_.push_back(std::make_shared<SongSnapshot>(session_.song_->snapshot()));
    }

    bool wanted(int32_t row) const override { return std::binary_search(rows_.begin(), rows_.end(), from_ + row); }
    void row_starts(int32_t row, uint32_t noise_cursor) override {
        SongSnapshot& saved = slot(row);
        saved.state = session_.song_->state();
        saved.noise_cursor = noise_cursor;
    }
    void device_before(int32_t row, int channel, const Device& device) override {
        slot(row).devices[static_cast<size_t>(channel)]->restore_state(device);
    }
    bool complete(int32_t row) override {
        SongSnapshot& saved = slot(row);
        saved.bytes = sizeof(SongSnapshot);
        for (const std::unique_ptr<Device>& d : saved.devices) {
            if (d != nullptr) saved.bytes += d->state_bytes();
        }
        std::shared_ptr<SongSnapshot> state = std::move(states_[index(row)]);
        met_ = !session_.take_captured(std::move(state), recent_from_);
        return !met_;
    }

    bool met() const { return met_; }

private:
    size_t index(int32_t row) const {
        return static_cast<size_t>(std::lower_bound(rows_.begin(), rows_.end(), from_ + row) - rows_.begin());
    }
    SongSnapshot& slot(int32_t row) { return *states_[index(row)]; }

    Session& session_;
    int32_t from_;
    std::vector<int32_t> rows_;  // absolute, in order
    int32_t recent_from_;
    std::vector<std::shared_ptr<SongSnapshot>> states_;  // by rows_
    bool met_ = false;
};

bool Session::take_captured(std::shared_ptr<const SongSnapshot> state, int32_t recent_from) {
    captured_ = std::move(state);
    const int32_t at = here();
    const bool met = mark_row();
    if (!met) {
        keep_snapshot();
        if (at >= recent_from) keep_recent();
        if (at == anchor_row_) pin_anchor();
    }
    captured_.reset();
    return !met;
}

bool Session::skip_in_one_walk(int32_t row, int32_t recent_from) {
    // The rows at which skip_to_row's steps on one thread would stop: the
    // snapshots and the recent ones, the anchor, and every fourth digest
    // over the rows where the states may meet the ancestor's (an edit's
    // effect mostly dies away within them). Digests at all of them. The
    // states saved only for a digest, or for the ring of recent ones, are
    // held on top of the kept ones while the walk runs: at most half the
    // budget of them, else the walk ends earlier and another goes on.
    const int32_t at = song_->state().row_counter;
    const size_t most_extra = std::max<size_t>(cache_.budget() / 2 / cache_.state_bytes(), 1);
    size_t extra = 0;
    int32_t end = row;
    std::vector<int32_t> wanted;
    for (int32_t r = (at / MARK_STEP + 1) * MARK_STEP; exact_ && r < row; r += MARK_STEP) {
        const bool snapshot = r % cache_.interval() == 0;
        const bool recent = cache_.recent_slots() > 0 && r % RECENT_STEP == 0 && r >= recent_from;
        const AncestorStates* ancestor = marks_.ancestor();
        const bool search = ancestor != nullptr && marks_.on() && r + MARK_STEP >= ancestor->from_row &&
                            r < ancestor->from_row + SEARCH_ROWS && r % (4 * MARK_STEP) == 0;
        if (!snapshot && !recent && !search && r != anchor_row_) continue;
        if (!snapshot && ++extra > most_extra) {
            end = r;
            break;
        }
        wanted.push_back(r);
    }
    SkipCapture capture(*this, at, std::move(wanted), recent_from);
    DiscardRows discard;
    // Starting the threaded walk costs more than a few rows take.
    render_rows(*song_, discard, nullptr, end - at, end - at >= 64 ? threads_ : 1, &capture);
    return capture.met();
}

void Session::skip_to_row(int32_t row) {
    DiscardRows discard;
    // Recent snapshots only over the rows that the ring can hold.
    const int32_t recent_from = row - static_cast<int32_t>(cache_.recent_slots()) * RECENT_STEP;
    while (song_->state().row_counter < row) {
        // Where the state meets the ancestor's, go on from the latest one
        // it kept.
        if (mark_row()) {
            jump_ahead(row);
            if (song_->state().row_counter >= row) break;
            mark_row();
        }
        keep_snapshot();
        const int32_t at = song_->state().row_counter;
        if (at >= recent_from) keep_recent();
        if (at == anchor_row_) pin_anchor();
        if (threads_ > 1) {
            // The walk stops only where the states meet: then on from the
            // ancestor's state, as above.
            if (skip_in_one_walk(row, recent_from)) jump_ahead(row);
            continue;
        }
        // Up to the next row that takes a snapshot or a digest, or the target.
        int32_t stop = std::min(row, (at / cache_.interval() + 1) * cache_.interval());
        if (cache_.recent_slots() > 0) {
            const int32_t next_recent = std::max(at / RECENT_STEP + 1, recent_from / RECENT_STEP) * RECENT_STEP;
            if (next_recent > at) stop = std::min(stop, next_recent);
        }
        // Digests every MARK_STEP rows.
        if (marks_.on()) stop = std::min(stop, (at / MARK_STEP + 1) * MARK_STEP);
        if (anchor_row_ > at) stop = std::min(stop, anchor_row_);
        render_rows(*song_, discard, nullptr, stop - at, 1);
    }
    mark_row();
    keep_snapshot();
    keep_recent();
}

}  // namespace zef
