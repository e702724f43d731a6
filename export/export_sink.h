// One rendered signal (the master mix, or a channel's buffer) into one
// audio file: master volume, rate conversion, gain, loudness and encoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/row_sink.h"
#include "export/audio_encoder.h"
#include "export/loudness.h"
#include "host/output_file.h"
#include "export/resampler.h"

namespace zef {

struct ExportSettings {
    EncoderSettings encoder;  // its rate is the output's; its dither is set by open
    double gain = 1.0;        // applied after rate conversion
    bool dither = true;       // TPDF when samples were scaled or converted into s16 or s24
    bool measure = false;     // keep loudness figures of the samples written
    int64_t first_row = 0;    // rows before it are rendered but not written
};

// The samples as each output means them, before any gain: s16 is the
// standalone program's mix x master volume x 127 against 32768, so that a
// converted or scaled 16-bit file keeps the level of the plain one; every
// other output is mix x master volume / 254 against 1.0.
//
// With neither rate conversion nor gain the samples are exactly those of
// the plain outputs: s16 from convert_to_pcm16, f32 from convert_to_float,
// s24 the f32 sample x 2^23 rounded to nearest.
class ExportSink : public RowSink, private FrameSink {
public:
    // `out` null: measure only. `frames` counts the rows written, at 44,100 Hz.
    bool open(OutputFile* out, const ExportSettings& settings, uint64_t frames);
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override;
    // Flushes the rate conversion and the encoder.
    bool finish();

    bool measured() const { return settings_.measure; }
    LoudnessFigures loudness() const { return meter_.figures(); }
    // True once a sample other than zero reached the output.
    bool heard() const { return heard_; }
    const std::string& error() const { return error_; }

private:
    bool take(const float* samples, size_t count) override;
    bool fail(const std::string& message);

    ExportSettings settings_;
    OutputFile* out_ = nullptr;
    bool integer16_ = false;  // s16 into a lossless container
    bool processed_ = false;  // rate conversion or gain
    bool heard_ = false;
    AudioEncoder encoder_;
    Resampler resampler_;
    LoudnessMeter meter_;
    std::vector<float> samples_;
    std::vector<float> scaled_;
    std::vector<int16_t> pcm_;
    std::string error_;
};

}  // namespace zef
