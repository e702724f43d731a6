// StateVariableFilter::process over a run of samples with one output, for
// the block loops of the equalizer and the resonant filter.
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/exact_fma.h"
#include "dsp/state_variable_filter.h"

namespace zef {

// The same steps and roundings as StateVariableFilter::process with an
// output from 1 to 5. A step reads only the low and band states; the notch
// state is only ever written, so it is worked out when it is asked for and
// stored once after the run.
//
// FUSED: old band times f plus low as one fused multiply-add (old band and f
// are floats, see dsp/exact_fma.h), for a loop built with ZEF_TARGET_FMA;
// the same bits as the plain form. The other product of floats, q times old
// band, stays apart: it is off the chain of dependent operations, and its
// subtraction fused would lengthen the chain.
class FilterRun {
public:
    explicit FilterRun(const StateVariableFilter& filter)
        : f_(filter.coefficient), q_(filter.damping), low_(filter.low), band_(filter.band) {}

    template <bool FUSED = false>
    void step(float x) {
        const double g = DENORMAL_GUARD;
        const double old_band = band_;
        const double new_low = add_guard(float_product_plus<FUSED>(old_band, f_, low_));
        low_ = static_cast<float>(new_low);
        const double new_high = add_guard((static_cast<double>(x) + g) * q_ - new_low - q_ * old_band);
        high_ = static_cast<float>(new_high);
        band_ = static_cast<float>(add_guard(new_high * f_ + old_band));
    }

    // The outputs of the last step.
    float low() const { return low_; }
    float band() const { return band_; }
    float high() const { return high_; }
    float notch() const {
        return static_cast<float>(static_cast<double>(low_) + static_cast<double>(high_) +
                                  static_cast<double>(DENORMAL_GUARD));
    }

    // Writes the state after the run back; at least one step must have run.
    void finish(StateVariableFilter& filter) const {
        filter.low = low_;
        filter.band = band_;
        filter.high = high_;
        filter.notch = notch();
    }

private:
    double f_;
    double q_;
    float low_;
    float band_;
    float high_ = 0.0f;
};

#if defined(__SSE2__)
// Two filters side by side, one in each lane of a 128-bit register, each
// lane doing exactly its filter's steps of FilterRun (the same operations
// in the same order, each rounded where FilterRun rounds): the same bits as
// two FilterRuns, in half the instructions.
class FilterRunPair {
public:
    FilterRunPair(const StateVariableFilter& a, const StateVariableFilter& b)
        : f_(_mm_set_pd(b.coefficient, a.coefficient)),
          q_(_mm_set_pd(b.damping, a.damping)),
          low_(_mm_set_pd(b.low, a.low)),
          band_(_mm_set_pd(b.band, a.band)),
          new_high_(_mm_set_pd(b.high, a.high)) {}

    // One step of both filters; `guarded` is the input plus the guard, the
    // same for both, x + g in double precision.
    template <bool FUSED = false>
    [[gnu::always_inline]] void step(double guarded) {
        step<FUSED>(_mm_set1_pd(guarded));
    }
    // The same with an input of each filter's own, in its lane.
    template <bool FUSED = false>
    [[gnu::always_inline]] void step(__m128d guarded) {
        const __m128d old_band = band_;
        const __m128d new_low = add_guard(float_product_plus<FUSED>(old_band, f_, low_));
        low_ = to_float(new_low);
        const __m128d new_high =
            add_guard(_mm_sub_pd(_mm_sub_pd(_mm_mul_pd(guarded, q_), new_low), _mm_mul_pd(q_, old_band)));
        new_high_ = new_high;
        band_ = to_float(add_guard(_mm_add_pd(_mm_mul_pd(new_high, f_), old_band)));
    }

    // The outputs of the last step, of the first filter and of the second.
    double first_low() const { return _mm_cvtsd_f64(low_); }
    __m128d lows() const { return low_; }
    __m128d bands() const { return band_; }
    __m128d highs() const { return to_float(new_high_); }
    __m128d notches() const { return to_float(_mm_add_pd(_mm_add_pd(low_, highs()), _mm_set1_pd(DENORMAL_GUARD))); }
    double second_band() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(band_, band_)); }

    // Writes the states back as FilterRun::finish does.
    void finish(StateVariableFilter& a, StateVariableFilter& b) const {
        const __m128d high = to_float(new_high_);
        const __m128d notch = to_float(_mm_add_pd(_mm_add_pd(low_, high), _mm_set1_pd(DENORMAL_GUARD)));
        store(a, b, &StateVariableFilter::low, low_);
        store(a, b, &StateVariableFilter::band, band_);
        store(a, b, &StateVariableFilter::high, high);
        store(a, b, &StateVariableFilter::notch, notch);
    }

private:
    // add_guard lane by lane. Which lanes need the guard is decided by
    // branches, like add_guard's test, so that only the addition is on the
    // chain; a lane that needs none gets 0.0 added, which changes nothing
    // (it is neither a zero nor below 2^-25, and a NaN stays as it is).
    [[gnu::always_inline]] static __m128d add_guard(__m128d s) {
        const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), s);
        const int small = _mm_movemask_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(GUARD_NEEDED_BELOW)));
        if (small != 0) [[unlikely]] {
            const double g = DENORMAL_GUARD;
            if (small == 3) s = _mm_add_pd(s, _mm_set1_pd(g));
            else if (small == 1) s = _mm_add_pd(s, _mm_set_pd(0.0, g));
            else s = _mm_add_pd(s, _mm_set_pd(g, 0.0));
        }
        return s;
    }
    [[gnu::always_inline]] static __m128d to_float(__m128d x) { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }
    static void store(StateVariableFilter& a, StateVariableFilter& b, float StateVariableFilter::*field, __m128d v) {
        a.*field = static_cast<float>(_mm_cvtsd_f64(v));
        b.*field = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(v, v)));
    }

    __m128d f_;
    __m128d q_;
    __m128d low_;       // float values
    __m128d band_;      // float values
    __m128d new_high_;  // of the last step, before its rounding
};
#endif

}  // namespace zef
