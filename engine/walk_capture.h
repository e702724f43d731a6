// States that a walk saves on its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zef {

class Device;

// States a walk saves on its way: the song's state at the start of some of
// its rows, each device's as the one-thread walk has it there, so that a
// walk over many rows need not stop at every row where a state is kept.
class StateCapture {
public:
    // Whether the state at the start of row `row` (counted from the walk's
    // first row) is wanted; the answer must hold for the whole walk.
    virtual bool wanted(int32_t row) const = 0;
    // On the calling thread, before the clock moves into row `row`:
    // `noise_cursor` is the song's noise cursor there.
    virtual void row_starts(int32_t row, uint32_t noise_cursor) = 0;
    // Just before `device`, on channel `channel`, ticks into row `row`.
    // Calls for different channels may come at the same time from different
    // threads; the device is not touched by anything else meanwhile.
    virtual void device_before(int32_t row, int channel, const Device& device) = 0;
    // On the calling thread, once every device has been given for row `row`
    // (rows in order). False stops the walk: the rows already started
    // finish unheard, and the walk returns false.
    virtual bool complete(int32_t row) = 0;

protected:
    ~StateCapture() = default;
};

namespace walk {

// A capture's rows over one threaded walk: which are wanted, how far past
// the first incomplete one the host may plan, and handing over those whose
// every device has been given.
class CaptureRows {
public:
    // How far past the first state to capture that is not yet complete the
    // host plans, in rings.
    static constexpr int AHEAD_RINGS = 2;

    explicit CaptureRows(StateCapture* capture) : capture_(capture) {}

    // At the start of a walk over `rows` rows.
    void begin(int32_t rows);

    bool wanted(int32_t row) const { return wanted_[static_cast<size_t>(row)] != 0; }
    StateCapture& capture() { return *capture_; }

    // The planning limit for the host at row `row` (the row the sink
    // waits for), `limit` without a capture. A capture may stop the walk
    // once its row is done: not far past it, so that little is rendered
    // unheard then; but always up to the row the sink waits for, since a
    // chain that nothing reads may hold the capture back while the output
    // goes on.
    int32_t plan_limit(int32_t row, int32_t limit, int32_t ring) const;

    // Hands over the wanted states whose every device has been given, up
    // to the rows released (`released` rows); `given(row)` tells whether
    // every device has been given for a row. False when the capture stops
    // the walk.
    template <class Given>
    bool complete(int32_t released, const Given& given) {
        while (next_ < rows_.size()) {
            const int32_t row = rows_[next_];
            if (row >= released || !given(row)) return true;
            ++next_;
            if (!capture_->complete(row)) return false;
        }
        return true;
    }

private:
    StateCapture* capture_;
    std::vector<uint8_t> wanted_;  // by row: whether its state is captured
    std::vector<int32_t> rows_;    // the rows wanted, in order
    size_t next_ = 0;              // the first not yet complete
};

}  // namespace walk
}  // namespace zef
