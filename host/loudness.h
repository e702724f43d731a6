// Loudness of stereo float frames (EBU R 128 through libebur128, when the
// build has it) and the gain that --normalize and --peak ask for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zef {

struct LoudnessFigures {
    double integrated = 0.0;   // LUFS; -infinity when nothing passes the gates
    double range = 0.0;        // LU
    double true_peak = 0.0;    // linear, full scale 1.0
    double sample_peak = 0.0;  // linear
};

// True when the build can measure loudness.
bool loudness_available();

class LoudnessMeter {
public:
    LoudnessMeter() = default;
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();

    bool open(int rate);
    bool add(const float* samples, size_t frames);
    LoudnessFigures figures() const;
    const std::string& error() const { return error_; }

private:
    void* state_ = nullptr;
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
