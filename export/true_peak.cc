// libswresample behind TruePeakMeter.
#include "export/true_peak.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#if ZEF_HAVE_SWRESAMPLE
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>  // AVERROR only
#include <libswresample/swresample.h>
}
#endif

namespace zef {

namespace {

// Keeps the largest absolute sample of a stereo signal, raised to 192 kHz in doubles by a
// libswresample context. The calls run in order: open makes the context and the buffers, add
// converts one block and hands the result to take, and finish draws out what the filter still
// holds. A null swr_ after a successful open means the rate needs no raising, and add then reads
// the input samples directly. Builds without the library get the same methods, with an open that
// fails and says why.
constexpr int OVERSAMPLED_RATE = 192000;

}  // namespace

bool true_peak_available() {
#if ZEF_HAVE_SWRESAMPLE
    return true;
#else
    return false;
#endif
}

#if ZEF_HAVE_SWRESAMPLE

namespace {

// Only libswresample itself is linked: no av_strerror from libavutil.
std::string swr_message(int code) {
    return "cannot measure the true peak: " +
           std::string(code == AVERROR(ENOMEM) ? "out of memory" : "libswresample error " + std::to_string(code));
}

}  // namespace

TruePeakMeter::~TruePeakMeter() {
    if (swr_ != nullptr) {
        // swr_free wants the address of a typed pointer, which the void* member cannot give, so a
        // local copy is passed.
        SwrContext* swr = static_cast<SwrContext*>(swr_);
        swr_free(&swr);
    }
}

bool TruePeakMeter::open(int rate, size_t max_block) {
    in_.assign(2 * max_block, 0.0);
    if (rate >= OVERSAMPLED_RATE) return true;
    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;  // swr_alloc_set_opts2 takes it non-const
    int code = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_DBL, OVERSAMPLED_RATE, &stereo, AV_SAMPLE_FMT_DBL,
                                   rate, 0, nullptr);
    if (code >= 0) code = swr_init(swr);
    // Stored before the result is checked, so that the destructor also frees a context whose
    // swr_init failed.
    swr_ = swr;
    if (code < 0) {
        error_ = swr_message(code);
        return false;
    }
    return reserve(max_block);
}

// Room for `frames` more input at 192 kHz with what the filter still holds,
// so that each call leaves nothing waiting.
bool TruePeakMeter::reserve(size_t frames) {
    // This is an upper bound, not the exact count: 1,024 frames at 48 kHz need about 4,096, plus
    // what the filter holds.
    const int room = swr_get_out_samples(static_cast<SwrContext*>(swr_), static_cast<int>(frames));
    if (room < 0) {
        error_ = swr_message(room);
        return false;
    }
    // The buffer only grows. Clearing it loses nothing, as take has already read the previous
    // output.
    if (static_cast<size_t>(room) > out_frames_) {
        out_frames_ = static_cast<size_t>(room);
        out_.assign(2 * out_frames_, 0.0);
    }
    return true;
}

void TruePeakMeter::take(size_t count) {
    double peak = peak_;
    // Both channels share one peak, so `count` frames are 2 * count interleaved values.
    for (size_t i = 0; i < 2 * count; ++i) peak = std::max(peak, std::fabs(out_[i]));
    peak_ = peak;
}

bool TruePeakMeter::add(const float* samples, size_t frames) {
    if (swr_ == nullptr) {
        double peak = peak_;
        for (size_t i = 0; i < 2 * frames; ++i) peak = std::max(peak, std::fabs(static_cast<double>(samples[i])));
        peak_ = peak;
        return true;
    }
    if (!reserve(frames)) return false;
    // The context was opened for double input, so the floats are widened first.
    for (size_t i = 0; i < 2 * frames; ++i) in_[i] = samples[i];
    const uint8_t* in = reinterpret_cast<const uint8_t*>(in_.data());
    uint8_t* out = reinterpret_cast<uint8_t*>(out_.data());
    const int made = swr_convert(static_cast<SwrContext*>(swr_), &out, static_cast<int>(out_frames_), &in,
                                 static_cast<int>(frames));
    if (made < 0) {
        error_ = swr_message(made);
        return false;
    }
    take(static_cast<size_t>(made));
    return true;
}

bool TruePeakMeter::finish() {
    if (swr_ == nullptr) return true;
    if (!reserve(0)) return false;
    uint8_t* out = reinterpret_cast<uint8_t*>(out_.data());
    for (;;) {
        // A null input tells swr_convert to flush; the loop goes on until it returns 0.
        const int made = swr_convert(static_cast<SwrContext*>(swr_), &out, static_cast<int>(out_frames_), nullptr, 0);
        if (made < 0) {
            error_ = swr_message(made);
            return false;
        }
        if (made == 0) return true;
        take(static_cast<size_t>(made));
    }
}

#else

TruePeakMeter::~TruePeakMeter() = default;
bool TruePeakMeter::open(int, size_t) {
    error_ = "the true peak is not in this build (libswresample was not found when it was built)";
    return false;
}
bool TruePeakMeter::add(const float*, size_t) { return false; }
bool TruePeakMeter::finish() { return false; }
void TruePeakMeter::take(size_t) {}
bool TruePeakMeter::reserve(size_t) { return false; }

#endif

}  // namespace zef
