// Fixed-length sample line of the stereo delay, the modulated delay and the
// reverb's combs.
#pragma once

#include <algorithm>
#include <cassert>
#include <memory>

#include "dsp/state_fields.h"
#include "dsp/tables.h"

namespace zef {

// Two seconds at SAMPLE_RATE. The longest stereo delay a row can set,
// 254 steps of 340 samples (86,360), fits inside it.
inline constexpr int DELAY_LINE_SAMPLES = 2 * SAMPLE_RATE;

// Allocated once at construction and never resized, so no render allocates.
// The owner clears it once before first use. A line that never reads past a
// known point (a reverb comb) is made that long: it holds, and its saved
// state copies, only the samples it uses.
class DelayLine {
public:
    // Left uninitialised, as make_unique_for_overwrite would (written so for
    // the older standard library of the WebAssembly build).
    explicit DelayLine(int length = DELAY_LINE_SAMPLES) : samples_(new float[static_cast<size_t>(length)]), length_(length) {}
    // Copies hold the samples (a device's saved state).
    DelayLine(const DelayLine& other) : DelayLine(other.length_) { std::copy_n(other.data(), length_, data()); }
    // Between lines of the same length (a state restored into its device).
    DelayLine& operator=(const DelayLine& other) {
        assert(length_ == other.length_);
        if (this != &other) std::copy_n(other.data(), length_, data());
        return *this;
    }

    void clear() { std::fill_n(samples_.get(), length_, 0.0f); }

    float* data() { return samples_.get(); }
    const float* data() const { return samples_.get(); }
    int length() const { return length_; }
    size_t bytes() const { return sizeof(float) * static_cast<size_t>(length_); }

    // A full-length line.
    static constexpr size_t BYTES = sizeof(float) * DELAY_LINE_SAMPLES;

    // The samples; the length is the same in every copy.
    static constexpr auto state_fields() { return state_list(owned_run(&DelayLine::samples_, &DelayLine::length_)); }

private:
    std::unique_ptr<float[]> samples_;
    int length_;
};

}  // namespace zef
