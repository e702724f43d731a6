// StateVariableFilter::process over a run of samples with one output, for
// the block loops of the equalizer and the resonant filter.
#pragma once

#include <cmath>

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

}  // namespace zef
