// Sample rate conversion of stereo float frames with libsoxr at its very
// high quality, when the build has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zef {

// Where converted frames go.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual bool take(const float* samples, size_t count) = 0;
};

// True when the build can convert rates.
bool resampler_available();

class Resampler {
public:
    Resampler() = default;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    // `input_frames` in all at `from` Hz become exactly
    // frames_at_rate(input_frames, from, to) frames at `to` Hz, aligned in
    // time with the input (the filter's delay taken out); with
    // `input_frames` 0 the length is open and the output is what the
    // filter gives. Calls to process take at most `max_block` frames each;
    // the output buffer is allocated here for that.
    bool open(int from, int to, uint64_t input_frames, size_t max_block);
    bool process(const float* samples, size_t count, FrameSink& sink);
    // The filter's tail, then silence up to the promised count.
    bool finish(FrameSink& sink);
    const std::string& error() const { return error_; }

private:
    bool emit(size_t count, FrameSink& sink);

    void* soxr_ = nullptr;
    std::vector<float> out_;
    size_t out_frames_ = 0;
    uint64_t target_ = 0;
    uint64_t emitted_ = 0;
    bool exact_ = true;
    std::string error_;
};

}  // namespace zef
