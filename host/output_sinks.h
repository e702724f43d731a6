// The standalone program's output: rendered rows as 16-bit or float WAV
// samples. (The tool's outputs, stems and statistics are export/'s.)
#pragma once

#include <cstdint>
#include <vector>

#include "engine/row_sink.h"

namespace zef {

class OutputFile;

enum class SampleFormat { PCM16, FLOAT32 };

// The main output: 16-bit or float samples of the rows from `first_row` on,
// after master volume. 16-bit samples are byte for byte the standalone
// program's.
class WavSink : public RowSink {
public:
    WavSink(OutputFile& out, SampleFormat format, int64_t first_row = 0);

    // Writes the header for `frames` frames.
    bool start(uint64_t frames);
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override;
    uint64_t frames_written() const { return frames_written_; }

private:
    OutputFile& out_;
    SampleFormat format_;
    int64_t first_row_;
    std::vector<float> samples_;
    std::vector<int16_t> pcm_;
    uint64_t frames_written_ = 0;
};

}  // namespace zef
