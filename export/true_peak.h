// True peak of stereo float frames: the largest magnitude of the signal
// interpolated to 192 kHz by libswresample (its default filter, in double
// precision), when the build has it. That is how ffmpeg's ebur128 filter
// reads it, so the two figures agree; libebur128's own four-times
// interpolator reads low on bright material (0.75 dB on the embedded song).
// At 192 kHz and above the signal is not interpolated: the true peak is the
// sample peak.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zef {

// True when the build can measure the true peak.
bool true_peak_available();

class TruePeakMeter {
public:
    TruePeakMeter() = default;
    TruePeakMeter(const TruePeakMeter&) = delete;
    TruePeakMeter& operator=(const TruePeakMeter&) = delete;
    ~TruePeakMeter();

    // Calls to add take at most `max_block` frames.
    bool open(int rate, size_t max_block);
    bool add(const float* samples, size_t frames);
    // After the last add: the interpolator's tail.
    bool finish();
    // Linear, full scale 1.0.
    double peak() const { return peak_; }
    const std::string& error() const { return error_; }

private:
    bool reserve(size_t frames);
    void take(size_t count);

    void* swr_ = nullptr;  // null at 192 kHz and above
    std::vector<double> in_;
    std::vector<double> out_;
    size_t out_frames_ = 0;
    double peak_ = 0.0;
    std::string error_;
};

}  // namespace zef
