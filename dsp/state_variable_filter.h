// Two-pole state-variable filter: low-pass, high-pass, band-pass and notch
// from one recursion, one sample per call.
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/bit_cast.h"
#include "dsp/state_fields.h"
#include "dsp/tables.h"

namespace zef {

// The float just above the one nearest pi / 88200.
inline constexpr float SVF_FREQUENCY_SCALE = 0x1.2acb26p-15f;

enum FilterOutput : int {
    FILTER_BYPASS = 0,
    FILTER_LOW_PASS = 1,
    FILTER_HIGH_PASS = 2,
    FILTER_BAND_PASS = 3,
    FILTER_NOTCH = 4,
    FILTER_SPARE = 5,
};

// s + DENORMAL_GUARD. The guard g, 1e-24 in single precision, lies between
// 2^-80 and 2^-79. From a magnitude of 2^-25 on, it is less than half the
// spacing of the doubles on either side of s (at least 2^-78: 2^-77 within
// a binade from 2^-25 up, half that just below a power of two), so the sum
// rounds back to s; infinities and NaNs stay as they are too. Testing first
// takes the addition off the filter's chain of dependent operations: the
// branch is predicted, and only near zero is the addition waited for.
inline constexpr double GUARD_NEEDED_BELOW = 0x1p-25;

inline double add_guard(double s) {
    if (std::fabs(s) < GUARD_NEEDED_BELOW) [[unlikely]] s += static_cast<double>(DENORMAL_GUARD);
    return s;
}

// A plain value: owners embed it and may copy it whole, state included.
struct StateVariableFilter {
    float coefficient = 0.0f;
    float damping = 0.0f;
    float low = 0.0f;
    float high = 0.0f;
    float band = 0.0f;
    float notch = 0.0f;
    float spare_output = 1.0f;

    static constexpr auto state_fields() {
        using F = StateVariableFilter;
        return state_list(&F::coefficient, &F::damping, &F::low, &F::high, &F::band, &F::notch, &F::spare_output);
    }

    void reset() {
        low = 0.0f;
        high = 0.0f;
        band = 0.0f;
    }

    void tune(float cutoff, float resonance) {
        coefficient = coefficient_for(cutoff);
        damping = damping_for(resonance);
    }
    static float coefficient_for(float cutoff) {
        const double g = DENORMAL_GUARD;
        return static_cast<float>(std::sin(static_cast<double>(SVF_FREQUENCY_SCALE) * cutoff) + g);
    }
    static float damping_for(float resonance) {
        const double g = DENORMAL_GUARD;
        return static_cast<float>((1.0 - static_cast<double>(resonance)) + g);
    }

    // Output 0 and numbers above 5 pass x through and change nothing.
    float process(float x, int output) {
        if (output <= FILTER_BYPASS || output > FILTER_SPARE) return x;
        const double g = DENORMAL_GUARD;
        const double f = coefficient;
        const double q = damping;
        const double old_band = band;
        const double new_low = old_band * f + low + g;
        low = static_cast<float>(new_low);
        const double new_high = (static_cast<double>(x) + g) * q - new_low - q * old_band + g;
        high = static_cast<float>(new_high);
        band = static_cast<float>(new_high * f + old_band + g);
        notch = static_cast<float>(static_cast<double>(low) + static_cast<double>(high) + g);
        switch (output) {
            case FILTER_LOW_PASS: return low;
            case FILTER_HIGH_PASS: return high;
            case FILTER_BAND_PASS: return band;
            case FILTER_NOTCH: return notch;
            default: return spare_output;
        }
    }
};

// The coefficients of a swept filter, by step of the sweep's curve (2048
// for the end of the sweep) and checked against the cutoff's bits: every
// note of a synth sweeps through the same cutoffs, and a tune's coefficient
// depends on the cutoff alone, so a value found here is the one the tune
// would compute.
class SweepCoefficients {
public:
    static constexpr int STEPS = 2049;

    SweepCoefficients() {
        for (Entry& e : entries_) e.bits = EMPTY;
    }

    // A sweep's cutoff at a position below its end and the coefficient of
    // a tune to it: a function of the position's curve step while the
    // sweep's shape, depth and base hold (as for every note of a synth
    // between parameter changes), so each step's pair is worked out once,
    // kept side by side until they change, and one look-up gives both.
    struct Tune {
        uint32_t cutoff_bits;
        float coefficient;
    };
    Tune tune_at(const CurveTable& curve, float position, uint32_t shape, double depth, float base) {
        const uint64_t depth_bits = bit_cast<uint64_t>(depth);
        const uint32_t base_bits = bit_cast<uint32_t>(base);
        if (shape != shape_ || depth_bits != depth_bits_ || base_bits != base_bits_) {
            shape_ = shape;
            depth_bits_ = depth_bits;
            base_bits_ = base_bits;
            for (Tune& t : cutoffs_) t.cutoff_bits = EMPTY;
        }
        const int step = curve_step(position);
        Tune& t = cutoffs_[step];
        if (t.cutoff_bits == EMPTY) {
            const float cutoff = static_cast<float>(base + curve_sample(curve, position, shape) * depth);
            t.cutoff_bits = bit_cast<uint32_t>(cutoff);
            t.coefficient = coefficient(step, cutoff);
        }
        return t;
    }

    // The bits of the cutoff alone.
    uint32_t cutoff_bits(const CurveTable& curve, float position, uint32_t shape, double depth, float base) {
        return tune_at(curve, position, shape, depth, base).cutoff_bits;
    }

    float coefficient(int step, float cutoff) {
        const uint32_t bits = bit_cast<uint32_t>(cutoff);
        Entry& e = entries_[step];
        if (e.bits != bits || bits == EMPTY) {
            e.bits = bits;
            e.value = StateVariableFilter::coefficient_for(cutoff);
        }
        return e.value;
    }

private:
    static constexpr uint32_t EMPTY = 0x7FC00001u;  // a not-a-number that no cutoff is
    struct Entry {
        uint32_t bits;
        float value;
    };
    Entry entries_[STEPS];
    // The sweep that cutoffs_ holds the cutoffs of (no shape is all ones).
    uint32_t shape_ = ~0u;
    uint64_t depth_bits_ = 0;
    uint32_t base_bits_ = 0;
    Tune cutoffs_[STEPS - 1];  // by curve step; cutoff_bits EMPTY where not yet worked out
};

}  // namespace zef
