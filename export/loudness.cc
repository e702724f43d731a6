// libebur128 behind LoudnessMeter; the gain rules of --normalize and --peak.
#include "export/loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#if ZEF_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace zef {

namespace {

// Stereo frames are measured with libebur128 for loudness and sample peak, with a separate meter
// beside it for the true peak, and the figures are then turned into a gain. add cuts its input at
// 100 ms boundaries so that add_block can store a short-term value at each one, and loudness_range
// later reduces those values to a range. Call open first, finish after the last add, and figures
// after that. choose_gain works from the figures alone. Without the library, open fails with a
// message.
std::string format(const char* pattern, double a, double b = 0.0, double c = 0.0) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// EBU Tech 3342: short-term values above -70 LUFS, then those within 20 LU
// of their power mean; the range is the 95th percentile less the 10th.
[[maybe_unused]] double loudness_range(const std::vector<double>& short_term) {
    std::vector<double> gated;
    double energy = 0.0;
    for (double v : short_term) {
        if (v > -70.0) {
            gated.push_back(v);
            // LUFS values are logarithmic, so the mean is taken over powers: -20 and -30 become
            // 0.01 and 0.001, their mean 0.0055 is about -22.6, and the relative gate lands at
            // -42.6.
            energy += std::pow(10.0, v / 10.0);
        }
    }
    if (gated.empty()) return 0.0;
    const double relative = 10.0 * std::log10(energy / static_cast<double>(gated.size())) - 20.0;
    std::erase_if(gated, [relative](double v) { return v <= relative; });
    if (gated.empty()) return 0.0;
    std::sort(gated.begin(), gated.end());
    auto percentile = [&gated](double p) {
        // Nearest rank, without interpolation: with 21 sorted values, 0.95 picks index 19 and 0.10
        // picks index 2. The list must not be empty, or size() - 1 would wrap.
        return gated[static_cast<size_t>(std::lround(p * static_cast<double>(gated.size() - 1)))];
    };
    return percentile(0.95) - percentile(0.10);
}

}  // namespace

double decibels(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -INFINITY; }

bool loudness_available() {
#if ZEF_HAVE_EBUR128
    return true;
#else
    return false;
#endif
}

#if ZEF_HAVE_EBUR128

LoudnessMeter::~LoudnessMeter() {
    if (state_ != nullptr) {
        ebur128_state* state = static_cast<ebur128_state*>(state_);
        // ebur128_destroy takes the address of a typed pointer, hence the local copy of the void
        // pointer.
        ebur128_destroy(&state);
    }
}

bool LoudnessMeter::open(int rate, size_t max_block, uint64_t frames) {
    frames_per_step_ = static_cast<size_t>(rate) / 10;
    short_term_.reserve(static_cast<size_t>(frames / frames_per_step_) + 1);
    state_ = ebur128_init(2, static_cast<unsigned long>(rate),
                          EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK);
    if (state_ == nullptr) {
        error_ = "cannot measure loudness: out of memory";
        return false;
    }
    true_peak_ = true_peak_available();
    if (true_peak_ && !peak_meter_.open(rate, max_block)) {
        error_ = peak_meter_.error();
        return false;
    }
    return true;
}

// The block must not run past the end of the current step: the test below is for equality, so an
// overshoot would miss the boundary. add cuts its blocks to ensure this.
bool LoudnessMeter::add_block(const float* samples, size_t frames) {
    ebur128_state* state = static_cast<ebur128_state*>(state_);
    if (ebur128_add_frames_float(state, samples, frames) != EBUR128_SUCCESS) {
        error_ = "cannot measure loudness";
        return false;
    }
    frames_ += frames;
    step_fill_ += frames;
    if (step_fill_ == frames_per_step_) {
        step_fill_ = 0;
        double loudness = 0.0;
        // Thirty steps make the 3 s that a short-term window spans, 132,300 frames at 44,100 Hz;
        // earlier values would cover a window not yet filled.
        if (frames_ >= 30 * static_cast<uint64_t>(frames_per_step_) &&
            ebur128_loudness_shortterm(state, &loudness) == EBUR128_SUCCESS) {
            short_term_.push_back(loudness);
        }
    }
    return true;
}

bool LoudnessMeter::add(const float* samples, size_t frames) {
    for (size_t done = 0; done < frames;) {
        // At 44,100 Hz a step is 4410 frames, so with 4000 already in the step a call of 1000
        // frames is split into 410 and 590.
        const size_t count = std::min(frames - done, frames_per_step_ - step_fill_);
        if (!add_block(samples + 2 * done, count)) return false;
        done += count;
    }
    if (true_peak_ && !peak_meter_.add(samples, frames)) {
        error_ = peak_meter_.error();
        return false;
    }
    return true;
}

bool LoudnessMeter::finish() {
    if (true_peak_ && !peak_meter_.finish()) {
        error_ = peak_meter_.error();
        return false;
    }
    return true;
}

LoudnessFigures LoudnessMeter::figures() const {
    ebur128_state* state = static_cast<ebur128_state*>(state_);
    LoudnessFigures f;
    if (ebur128_loudness_global(state, &f.integrated) != EBUR128_SUCCESS) f.integrated = -INFINITY;
    f.range = loudness_range(short_term_);
    for (unsigned channel = 0; channel < 2; ++channel) {
        double peak = 0.0;
        if (ebur128_sample_peak(state, channel, &peak) == EBUR128_SUCCESS) {
            f.sample_peak = std::max(f.sample_peak, peak);
        }
    }
    // The larger of the two is taken, so the true peak never reads below a sample that is really
    // there.
    f.true_peak = true_peak_ ? std::max(peak_meter_.peak(), f.sample_peak) : NAN;
    return f;
}

#else

LoudnessMeter::~LoudnessMeter() = default;
bool LoudnessMeter::finish() { return false; }
bool LoudnessMeter::open(int, size_t, uint64_t) {
    error_ = "loudness is not in this build (libebur128 was not found when it was built)";
    return false;
}
bool LoudnessMeter::add(const float*, size_t) { return false; }
LoudnessFigures LoudnessMeter::figures() const { return {}; }

#endif

GainChoice choose_gain(const LoudnessFigures& measured, const GainRequest& request) {
    GainChoice choice;
    std::optional<double> to_loudness;
    std::optional<double> to_peak;
    if (request.loudness) {
        if (!std::isfinite(measured.integrated)) {
            choice.error = "cannot normalise: the song is silent (no loudness above the -70 LUFS gate)";
            return choice;
        }
        // Loudness differences are in decibels, and 20 dB is a factor of ten in amplitude: from
        // -20 to -14 LUFS is 6 dB, a gain of about 2.0.
        to_loudness = std::pow(10.0, (*request.loudness - measured.integrated) / 20.0);
    }
    if (request.peak) {
        // Zero and NAN both end here, so the division below has a positive, finite divisor.
        if (!(measured.true_peak > 0.0) || !std::isfinite(measured.true_peak)) {
            choice.error = "cannot scale to a peak: the song is silent";
            return choice;
        }
        to_peak = std::pow(10.0, *request.peak / 20.0) / measured.true_peak;
    }
    if (to_loudness && to_peak) {
        choice.gain = std::min(*to_loudness, *to_peak);
        // With -20 LUFS and a true peak of 0.7 measured, and -14 LUFS and -1 dBTP asked for, the
        // loudness wants 2.00 and the peak allows 1.27. The gain is 1.27, and the note gives +2.9
        // dBTP for the unlimited gain and -17.9 LUFS as the result.
        if (*to_peak < *to_loudness) {
            choice.note = format("normalising to %.1f LUFS would put the true peak at %+.1f dBTP; "
                                 "the gain is limited to the peak of %.1f dBTP",
                                 *request.loudness, decibels(measured.true_peak * *to_loudness), *request.peak) +
                          format(" (%.1f LUFS)", measured.integrated + decibels(choice.gain));
        }
    } else if (to_loudness) {
        choice.gain = *to_loudness;
        const double peak = measured.true_peak * choice.gain;
        // A NAN peak compares false, so no note is made when the true peak was not measured.
        if (peak > 1.0) {
            choice.note = format("normalising to %.1f LUFS puts the true peak at %+.1f dBTP: integer and lossy "
                                 "outputs will clip; add '--peak -1' to limit the gain",
                                 *request.loudness, decibels(peak));
        }
    } else if (to_peak) {
        choice.gain = *to_peak;
    }
    return choice;
}

}  // namespace zef
