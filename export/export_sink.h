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
    // Measure the samples as a gain would scale them, before any 16-bit
    // rounding: the pass that chooses the gain of --normalize and --peak
    // (the rounding of a quiet song's 16-bit samples would mislead it).
    bool unrounded = false;
    bool figures = false;     // keep their peak, RMS and clipping (SampleFigures)
    int64_t first_row = 0;    // rows before it are rendered but not written
};

// Peak, RMS and clipping of the samples an output holds, full scale 1.0:
// for s16 without conversion or gain the 16-bit samples as written (against
// 32768), otherwise the float samples before they are encoded. Clipped
// counts the samples that a 16-bit file saturates (or that are not a
// number): without conversion or gain those whose 16-bit conversion
// saturated whatever the output's format, otherwise those at or beyond full
// scale.
struct SampleFigures {
    double peak = 0.0;  // infinity once a sample is not a number
    double sum_squares = 0.0;
    uint64_t samples = 0;
    uint64_t clipped = 0;

    double rms() const;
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
    const SampleFigures& figures() const { return figures_; }
    // True once a sample other than zero reached the output.
    bool heard() const { return heard_; }
    const std::string& error() const { return error_; }

private:
    // Gain, then figures, loudness and encoding.
    bool take(const float* samples, size_t count) override;
    // Loudness and encoding of samples ready to be written.
    bool emit(const float* samples, size_t count);
    bool fail(const std::string& message);
    void count(const float* samples, size_t count);

    ExportSettings settings_;
    OutputFile* out_ = nullptr;
    bool integer16_ = false;  // s16 into a lossless container
    bool processed_ = false;  // rate conversion or gain
    bool heard_ = false;
    AudioEncoder encoder_;
    Resampler resampler_;
    LoudnessMeter meter_;
    SampleFigures figures_;
    std::vector<float> samples_;
    std::vector<float> scaled_;
    std::vector<int16_t> pcm_;
    std::string error_;
};

}  // namespace zef
