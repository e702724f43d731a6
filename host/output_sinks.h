// The outputs that rendered rows go to, shared by the standalone program and
// the tool: 16-bit or float WAV samples, per-channel stems, statistics, and a
// fan-out to several of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/channel_mixer.h"
#include "engine/row_sink.h"

namespace zef {

class OutputFile;
class OutputGroup;
class Song;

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

// Peak, RMS and clipping of what the output holds, after master volume:
// for s16 the 16-bit samples as written (full scale 32768), for f32 the
// float samples (full scale 1.0). Clipped counts the samples whose 16-bit
// conversion saturated (or was not a number), whichever the format.
class StatsSink : public RowSink {
public:
    StatsSink(SampleFormat format, int64_t first_row);

    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override;
    // Render time, audio length, realtime factor, peak, RMS and clipping.
    void print(std::FILE* stream, double seconds, uint64_t frames) const;

private:
    SampleFormat format_;
    int64_t first_row_;
    std::vector<int16_t> pcm_;
    double peak_ = 0.0;
    double sum_squares_ = 0.0;
    uint64_t samples_ = 0;
    uint64_t clipped_ = 0;
};

// One float WAV per channel with a device, DIRECTORY/NN-NAME.wav: its buffer
// right after its device rendered, silence in rows in which it did not
// render; and 00-master.wav, the mix before master volume.
class StemSink : public RowSink, public MixTap {
public:
    struct Stem {
        int channel;  // -1: the master mix
        std::unique_ptr<OutputFile> out;
        std::vector<float> row;
        bool rendered = false;
    };

    StemSink();
    ~StemSink() override;

    bool open(const std::string& directory, const Song& song, uint64_t frames, int64_t first_row);
    void channel_rendered(int channel, const float* buffer, int frames) override;
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t) override;
    // Puts every stem into `group`, which commits them with the command's
    // other outputs, all or none.
    void add_to(OutputGroup& group);
    const std::string& error() const { return error_; }

    // The stems' file names ("00-master.wav", "03-poly-synth.wav"), the
    // master's first, as open makes them.
    static std::vector<std::string> file_names(const Song& song);

private:
    void add(const std::string& directory, int channel, const char* name, uint64_t frames);

    std::vector<Stem> stems_;
    std::vector<int> slot_;
    int64_t first_row_ = 0;
    std::string error_;
};

// Hands each row to every sink added, in order; stops at the first failure.
class FanOut : public RowSink {
public:
    void add(RowSink* sink) { sinks_.push_back(sink); }
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override;

private:
    std::vector<RowSink*> sinks_;
};

}  // namespace zef
