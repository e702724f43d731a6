// libsoxr behind Resampler: float stereo in, float stereo out.
#include "export/resampler.h"

#include <algorithm>

#include "export/audio_encoder.h"

#if ZEF_HAVE_SOXR
#include <soxr.h>
#endif

namespace zef {

// Stereo float frames run through a libsoxr stream and reach a FrameSink from one reused output
// buffer. open creates the stream and sets the output count, process feeds it blocks, and finish
// drains the filter and pads with silence; both send their output through emit, which cuts it at
// the count. A sink that returns false stops the work without setting error_ here. Without
// libsoxr, open fails with a message.
bool resampler_available() {
#if ZEF_HAVE_SOXR
    return true;
#else
    return false;
#endif
}

#if ZEF_HAVE_SOXR

Resampler::~Resampler() {
    if (soxr_ != nullptr) soxr_delete(static_cast<soxr_t>(soxr_));
}

bool Resampler::open(int from, int to, uint64_t input_frames, size_t max_block) {
    exact_ = input_frames != 0;
    target_ = frames_at_rate(input_frames, from, to);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_ = soxr_create(from, to, 2, &error, &io, &quality, nullptr);
    if (error != nullptr) {
        error_ = std::string("cannot convert the sample rate: ") + error;
        soxr_ = nullptr;
        return false;
    }
    // A block's share of output, and room for what the filter still holds.
    out_frames_ = static_cast<size_t>(frames_at_rate(max_block, from, to)) + 4096;
    out_.assign(2 * out_frames_, 0.0f);
    return true;
}

bool Resampler::emit(size_t count, FrameSink& sink) {
    // With a target of 1000 and 900 already sent, a block of 300 is cut to 100. Once the target is
    // reached, further blocks are dropped and still count as success.
    const size_t take = exact_ ? static_cast<size_t>(std::min<uint64_t>(count, target_ - emitted_)) : count;
    emitted_ += take;
    return take == 0 || sink.take(out_.data(), take);
}

bool Resampler::process(const float* samples, size_t count, FrameSink& sink) {
    soxr_t soxr = static_cast<soxr_t>(soxr_);
    while (count > 0) {
        size_t used = 0;
        size_t made = 0;
        if (soxr_error_t error = soxr_process(soxr, samples, count, &used, out_.data(), out_frames_, &made)) {
            error_ = std::string("cannot convert the sample rate: ") + error;
            return false;
        }
        if (!emit(made, sink)) return false;
        samples += 2 * used;
        count -= used;
        // The stream may take only part of the input in one call, so the loop goes on with the
        // rest; a call that neither reads nor writes would otherwise repeat forever.
        if (used == 0 && made == 0) break;
    }
    return true;
}

bool Resampler::finish(FrameSink& sink) {
    soxr_t soxr = static_cast<soxr_t>(soxr_);
    for (;;) {
        size_t made = 0;
        // Null input tells libsoxr that the input has ended; the calls repeat until nothing more
        // comes out.
        if (soxr_error_t error = soxr_process(soxr, nullptr, 0, nullptr, out_.data(), out_frames_, &made)) {
            error_ = std::string("cannot convert the sample rate: ") + error;
            return false;
        }
        if (made == 0) break;
        if (!emit(made, sink)) return false;
    }
    // The buffer still holds converted frames, so it is cleared before it serves as silence; emit
    // trims the last block.
    std::fill(out_.begin(), out_.end(), 0.0f);
    while (exact_ && emitted_ < target_) {
        if (!emit(out_frames_, sink)) return false;
    }
    return true;
}

#else

Resampler::~Resampler() = default;
bool Resampler::open(int, int, uint64_t, size_t) {
    error_ = "sample rate conversion is not in this build (libsoxr was not found when it was built)";
    return false;
}
bool Resampler::process(const float*, size_t, FrameSink&) { return false; }
bool Resampler::finish(FrameSink&) { return false; }
bool Resampler::emit(size_t, FrameSink&) { return false; }

#endif

}  // namespace zef
