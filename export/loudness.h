// Loudness of stereo float frames (EBU R 128 through libebur128, when the
// build has it) and the gain that --normalize and --peak ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/true_peak.h"

namespace zef {

struct LoudnessFigures {
    double integrated = 0.0;   // LUFS; -infinity when nothing passes the gates
    double range = 0.0;        // LU
    double true_peak = 0.0;    // linear, full scale 1.0; NAN when the build cannot measure it
    double sample_peak = 0.0;  // linear
};

// True when the build can measure loudness.
bool loudness_available();

// Integrated loudness from libebur128. The loudness range follows EBU Tech
// 3342 over libebur128's short-term loudness taken every 100 ms once 3 s
// have passed (libebur128's own range steps a second at a time, which reads
// up to 0.3 LU apart on a song of a few seconds). The true peak is
// TruePeakMeter's (libebur128's own reads low on bright material).
class LoudnessMeter {
public:
    LoudnessMeter() = default;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();

    // Calls to add take at most `max_block` frames; `frames` in all, when
    // known, sizes the store of short-term values up front.
    bool open(int rate, size_t max_block, uint64_t frames = 0);
    // At most `max_block` frames a call.
    bool add(const float* samples, size_t frames);
    // After the last add: the true peak's interpolator's tail.
    bool finish();
    LoudnessFigures figures() const;
    const std::string& error() const { return error_; }

private:
    bool add_block(const float* samples, size_t frames);

    void* state_ = nullptr;
    size_t frames_per_step_ = 0;  // 100 ms
    size_t step_fill_ = 0;
    uint64_t frames_ = 0;
    std::vector<double> short_term_;  // LUFS, one every 100 ms; grows by 80 bytes a second
    bool true_peak_ = false;  // the build measures it
    TruePeakMeter peak_meter_;
    std::string error_;
};

struct GainRequest {
    std::optional<double> loudness;  // --normalize, LUFS
    std::optional<double> peak;      // --peak, dBTP
};

struct GainChoice {
    double gain = 1.0;
    std::string error;  // set when no gain can be chosen
    std::string note;   // what the user should know about the gain chosen
};

// --normalize alone gives the gain to the loudness; --peak alone the gain
// to that true peak; the two together the lower gain of the two. Silence
// (no loudness above the gates, or no peak) has no gain.
GainChoice choose_gain(const LoudnessFigures& measured, const GainRequest& request);

// 20 log10, -infinity for 0.
double decibels(double linear);

}  // namespace zef
