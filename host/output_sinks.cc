// The output sinks.
#include "host/output_sinks.h"

#include "format/module_format.h"
#include "host/output_file.h"
#include "render/wav_format.h"

namespace zef {

// Converts each rendered row into a buffer allocated once here and writes it after the header from
// start. Only the chosen format's buffer has room, for CHANNEL_BUFFER_FRAMES frames of two
// samples, so no row may be longer.
WavSink::WavSink(OutputFile& out, SampleFormat format, int64_t first_row)
    : out_(out),
      format_(format),
      first_row_(first_row),
      samples_(format == SampleFormat::FLOAT32 ? 2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES) : 0),
      pcm_(format == SampleFormat::PCM16 ? 2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES) : 0) {}

bool WavSink::start(uint64_t frames) {
    if (format_ == SampleFormat::PCM16) {
        // This header is given bytes, 4 per frame (1000 frames give 4000); the float header below
        // is given frames.
        return out_.write(pcm16_header(static_cast<uint32_t>(4 * frames)).data(), PCM16_HEADER_SIZE);
    }
    return out_.write(float_header(static_cast<uint32_t>(frames)).data(), FLOAT_HEADER_SIZE);
}

bool WavSink::row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) {
    // An earlier row is skipped uncounted but reported as success, since false would end the walk.
    if (row_index < first_row_) return true;
    const int count = 2 * frames;
    frames_written_ += static_cast<uint64_t>(frames);
    if (format_ == SampleFormat::PCM16) {
        convert_to_pcm16(mix, pcm_.data(), count, master_volume);
        return out_.write(pcm_.data(), 2 * static_cast<size_t>(count));
    }
    convert_to_float(mix, samples_.data(), count, master_volume);
    return out_.write(samples_.data(), 4 * static_cast<size_t>(count));
}

}  // namespace zef
