// Audio files in the containers and sample formats musicians ask for: WAV
// and raw samples written here, FLAC, Ogg Vorbis, Opus and MP3 through
// libsndfile when the build has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/output_file.h"

struct sf_private_tag;

namespace zef {

enum class Container { WAV, RAW, FLAC, OGG, OPUS, MP3 };
enum class SampleEncoding { S16, S24, F32 };

struct ContainerInfo {
    Container container;
    const char* extension;  // ".flac"
    const char* name;       // "FLAC"
    bool lossy;             // no sample format of its own: --format does not apply, --quality does
    bool s16, s24, f32;     // the sample formats a lossless container holds
    bool needs_sndfile;
    // Sample rates: any rate from min_rate to max_rate, or only those listed.
    int min_rate, max_rate;
    std::vector<int> rates;
    int default_rate;  // the rate written when none is asked for
};

// Rates --rate accepts for any container.
inline constexpr int MIN_OUTPUT_RATE = 8000;
inline constexpr int MAX_OUTPUT_RATE = 384000;
// --quality runs from 0 (smallest file) to 10 (best sound) for the lossy containers.
inline constexpr int DEFAULT_QUALITY = 7;

// The container named by the extension of `path` (case does not matter),
// or null.
const ContainerInfo* container_for_path(const std::string& path);
const ContainerInfo& container_info(Container container);
std::optional<SampleEncoding> parse_sample_encoding(std::string_view name);
const char* encoding_name(SampleEncoding encoding);
// Bits per sample of the encoding's integer form, 32 for float.
int encoding_bits(SampleEncoding encoding);

struct EncoderSettings {
    Container container = Container::WAV;
    SampleEncoding encoding = SampleEncoding::S16;
    int rate = 44100;
    int quality = DEFAULT_QUALITY;
    // TPDF dither of one LSB peak to peak on each side when float samples
    // are rounded to s16 or s24.
    bool dither = false;
};

// Empty when the container holds these settings and the build can write
// it; otherwise the one-line reason.
std::string check_settings(const EncoderSettings& settings);

// True when a WAV file of `encoding` holds `frames` frames: its sizes are
// 32-bit.
bool wav_holds(SampleEncoding encoding, uint64_t frames);

// The frames that `frames` at `from` Hz become at `to` Hz: rounded to the
// nearest frame.
uint64_t frames_at_rate(uint64_t frames, int from, int to);

// Stereo frames into one output. WAV and raw output need no seeking (the
// WAV header carries the sizes given to open), so they stream to a pipe;
// so do Ogg, Opus and MP3. FLAC streams too, but only a seekable output
// gets its length and checksum written back into the header.
class AudioEncoder {
public:
    AudioEncoder() = default;
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;
    ~AudioEncoder();

    // Writes the header for `frames` frames into `out`, which is open.
    bool open(OutputFile& out, const EncoderSettings& settings, uint64_t frames);
    // 16-bit samples as they are (s16 only).
    bool write_pcm16(const int16_t* samples, size_t frames);
    // Float samples, full scale 1.0: f32 as they are; s16 and s24 times
    // 2^15 or 2^23, dithered when the settings ask for it, rounded to
    // nearest (ties to even) and saturated, not-a-number as 0; the lossy
    // containers encode them.
    bool write_float(const float* samples, size_t frames);
    // Flushes the encoder. The output is committed by its owner.
    bool finish();
    uint64_t frames_written() const { return frames_written_; }
    const std::string& error() const { return error_; }

    // What libsndfile's callbacks use: the output position is kept here.
    int64_t virtual_length() const { return length_; }
    int64_t virtual_seek(int64_t offset, int whence);
    int64_t virtual_write(const void* bytes, int64_t count);
    int64_t virtual_tell() const { return position_; }

private:
    bool fail(const std::string& message);
    bool put(const void* bytes, size_t count);
    int32_t quantize(float sample, double full_scale, int32_t low, int32_t high);

    OutputFile* out_ = nullptr;
    EncoderSettings settings_;
    uint64_t frames_expected_ = 0;
    uint64_t frames_written_ = 0;
    sf_private_tag* sndfile_ = nullptr;
    std::vector<int16_t> pcm16_;
    std::vector<int32_t> pcm32_;
    std::vector<uint8_t> bytes_;
    uint32_t dither_state_ = 0x9E3779B9u;  // xorshift32, fixed seed: the same file on every run
    int64_t position_ = 0;
    int64_t length_ = 0;
    int64_t file_position_ = 0;  // where the output's own stream stands
    std::string error_;
};

}  // namespace zef
