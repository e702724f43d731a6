// Fixed-length sample line of the stereo delay, the modulated delay and the
// reverb's combs.
#pragma once

#include <algorithm>
#include <memory>

#include "dsp/tables.h"

namespace zef {

// Two seconds at SAMPLE_RATE. The longest stereo delay a row can set,
// 254 steps of 340 samples (86,360), fits inside it.
inline constexpr int DELAY_LINE_SAMPLES = 2 * SAMPLE_RATE;

// Allocated once at construction and never resized, so no render allocates.
// The owner clears it once before first use.
class DelayLine {
public:
    // Left uninitialised, as make_unique_for_overwrite would (written so for
    // the older standard library of the WebAssembly build).
    DelayLine() : samples_(new float[DELAY_LINE_SAMPLES]) {}
    // Copies hold the samples (a device's saved state).
    DelayLine(const DelayLine& other) : DelayLine() { std::copy_n(other.data(), DELAY_LINE_SAMPLES, data()); }
    DelayLine& operator=(const DelayLine& other) {
        if (this != &other) std::copy_n(other.data(), DELAY_LINE_SAMPLES, data());
        return *this;
    }

    void clear() { std::fill_n(samples_.get(), DELAY_LINE_SAMPLES, 0.0f); }

    float* data() { return samples_.get(); }
    const float* data() const { return samples_.get(); }

    static constexpr size_t BYTES = sizeof(float) * DELAY_LINE_SAMPLES;

private:
    std::unique_ptr<float[]> samples_;
};

}  // namespace zef
