// The chain of one exported signal, row by row.
#include "export/export_sink.h"

#include <algorithm>
#include <cmath>

#include "format/module_format.h"
#include "render/wav_format.h"

namespace zef {

namespace {

// Turns rendered 44,100 Hz rows into encoded samples and, on request, loudness and peak figures.
// When open finds nothing to change, row converts the mix directly and encodes it. Otherwise the
// row becomes float and goes through the resampler, if the rate differs, then take for gain and
// figures, then emit for the meter and encoder. The buffers are sized in open, so it must come
// before row, and finish comes last to drain what is still held back.
constexpr int RENDER_RATE = 44100;

}  // namespace

double SampleFigures::rms() const {
    return samples > 0 ? std::sqrt(sum_squares / static_cast<double>(samples)) : 0.0;
}

// Into the figures, from take(): the samples as encoded, after any gain.
void ExportSink::count(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        // Only not-a-number differs from itself. It must stay out of sum_squares, which it would
        // spoil for good, yet it still counts in samples.
        if (v != v) {
            figures_.peak = INFINITY;
            ++figures_.clipped;
            continue;
        }
        figures_.peak = std::max(figures_.peak, std::fabs(v));
        figures_.sum_squares += v * v;
        // Rounding to nearest, ties to even, takes 32767.5 to 32768, one more than int16_t holds,
        // so the upper limit lies half a step below full scale.
        if (v * 32768.0 >= 32767.5 || v * 32768.0 < -32768.0) ++figures_.clipped;
    }
    figures_.samples += count;
}

bool ExportSink::fail(const std::string& message) {
    // The first message wins: when take fails inside the resampler, the later fail in row or
    // finish cannot hide the cause.
    if (error_.empty()) error_ = message;
    return false;
}

bool ExportSink::open(OutputFile* out, const ExportSettings& settings, uint64_t frames) {
    settings_ = settings;
    out_ = out;
    const ContainerInfo& info = container_info(settings.encoder.container);
    const bool resample = settings.encoder.rate != RENDER_RATE;
    // unrounded alone also selects the float path, so an s16 signal is measured before rounding
    // even at gain 1.0 and an unchanged rate.
    processed_ = resample || settings.gain != 1.0 || settings.unrounded;
    integer16_ = !info.lossy && settings.encoder.encoding == SampleEncoding::S16;
    // Replaces whatever dither flag the caller put in the encoder settings; unprocessed samples
    // must reach the file exactly.
    settings_.encoder.dither =
        settings.dither && processed_ && !info.lossy && settings.encoder.encoding != SampleEncoding::F32;

    const size_t block = CHANNEL_BUFFER_FRAMES;
    samples_.assign(2 * block, 0.0f);
    pcm_.assign(2 * block, 0);
    if (resample) {
        if (!resampler_.open(RENDER_RATE, settings.encoder.rate, frames, block)) return fail(resampler_.error());
        // take writes scaled frames here, so it must hold the largest batch the resampler hands
        // over. A block of 1,000 frames going to 88,200 Hz would get room for 2,000 + 4,096
        // frames, two floats each.
        scaled_.assign(2 * (static_cast<size_t>(frames_at_rate(block, RENDER_RATE, settings.encoder.rate)) + 4096),
                       0.0f);
    } else {
        scaled_.assign(2 * block, 0.0f);
    }
    const uint64_t output_frames = frames_at_rate(frames, RENDER_RATE, settings.encoder.rate);
    if (settings.measure && !meter_.open(settings.encoder.rate, scaled_.size() / 2, output_frames)) {
        return fail(meter_.error());
    }
    if (out_ != nullptr && !encoder_.open(*out_, settings_.encoder, output_frames)) {
        return fail(encoder_.error());
    }
    return true;
}

bool ExportSink::row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) {
    if (row_index < settings_.first_row) return true;
    const size_t count = static_cast<size_t>(frames);
    if (!heard_ && master_volume != 0) {
        heard_ = std::any_of(mix, mix + 2 * count, [](float v) { return v != 0.0f; });
    }
    if (!processed_) {
        if (integer16_) {
            convert_to_pcm16(mix, pcm_.data(), 2 * frames, master_volume);
            if (settings_.figures) {
                for (size_t i = 0; i < 2 * count; ++i) {
                    const double v = pcm_[i] / 32768.0;
                    figures_.peak = std::max(figures_.peak, std::fabs(v));
                    figures_.sum_squares += v * v;
                }
                figures_.samples += 2 * count;
                figures_.clipped += count_pcm16_clips(mix, 2 * frames, master_volume);
            }
            if (settings_.measure) {
                for (size_t i = 0; i < 2 * count; ++i) samples_[i] = static_cast<float>(pcm_[i] / 32768.0);
                if (!meter_.add(samples_.data(), count)) return fail(meter_.error());
            }
            if (out_ != nullptr && !encoder_.write_pcm16(pcm_.data(), count)) return fail(encoder_.error());
            return true;
        }
        convert_to_float(mix, samples_.data(), 2 * frames, master_volume);
        if (settings_.figures) {
            // Clipping as the 16-bit file of the same rows has it.
            const uint64_t clipped = figures_.clipped;
            this->count(samples_.data(), 2 * count);
            // Replaces what count added to the clipped tally, which judged the float scale; peak,
            // sum and sample count stay.
            figures_.clipped = clipped + count_pcm16_clips(mix, 2 * frames, master_volume);
        }
        return emit(samples_.data(), count);
    }
    const double volume = master_volume;
    if (integer16_) {
        for (size_t i = 0; i < 2 * count; ++i) {
            // This scale differs from the float one: a mix value of 1.0 at volume 127 gives 127 x
            // 127 / 32768, about 0.492, against 127 / 254 = 0.5 in the other branch.
            samples_[i] = static_cast<float>(static_cast<double>(mix[i]) * volume * 127.0 / 32768.0);
        }
    } else {
        convert_to_float(mix, samples_.data(), 2 * frames, master_volume);
    }
    if (settings_.encoder.rate == RENDER_RATE) return take(samples_.data(), count);
    if (!resampler_.process(samples_.data(), count, *this)) return fail(resampler_.error());
    return error_.empty();
}

bool ExportSink::take(const float* samples, size_t count) {
    const float* out = samples;
    if (settings_.gain != 1.0) {
        for (size_t i = 0; i < 2 * count; ++i) {
            scaled_[i] = static_cast<float>(static_cast<double>(samples[i]) * settings_.gain);
        }
        out = scaled_.data();
    }
    if (settings_.figures) this->count(out, 2 * count);
    return emit(out, count);
}

bool ExportSink::emit(const float* samples, size_t count) {
    if (settings_.measure && !meter_.add(samples, count)) return fail(meter_.error());
    if (out_ != nullptr && !encoder_.write_float(samples, count)) return fail(encoder_.error());
    return true;
}

bool ExportSink::finish() {
    if (!error_.empty()) return false;
    // Must come first: the resampler's tail still passes through take into the meter and the
    // encoder.
    if (settings_.encoder.rate != RENDER_RATE && !resampler_.finish(*this)) return fail(resampler_.error());
    if (!error_.empty()) return false;
    if (settings_.measure && !meter_.finish()) return fail(meter_.error());
    if (out_ != nullptr && !encoder_.finish()) return fail(encoder_.error());
    return true;
}

}  // namespace zef
