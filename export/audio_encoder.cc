// Containers, their limits, and the writers: WAV and raw here, the rest
// through libsndfile's virtual I/O into an OutputFile.
#include "export/audio_encoder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "render/wav_format.h"

#if ZEF_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace zef {

namespace {

// Frames converted per call into the integer buffers, allocated at open.
constexpr size_t CHUNK_FRAMES = 4096;

// Rows are positional, so a new one must keep the field order: after the name come lossy, s16,
// s24, f32 and the need for libsndfile. A non-empty rate list replaces the minimum and maximum,
// which is why Opus and MP3 leave those at 0. Extensions are lower case and include the dot, as
// container_for_path compares them. WAV stays first because container_info falls back to the first
// row.
const ContainerInfo CONTAINERS[] = {
    {Container::WAV, ".wav", "WAV", false, true, true, true, false, 1, 0x7FFFFFFF, {}, 44100},
    {Container::RAW, ".raw", "raw", false, true, true, true, false, 1, 0x7FFFFFFF, {}, 44100},
    // libFLAC 1.4 takes rates up to 1,048,575 Hz.
    {Container::FLAC, ".flac", "FLAC", false, true, true, false, true, 1, 1048575, {}, 44100},
    {Container::OGG, ".ogg", "Ogg Vorbis", true, false, false, false, true, 8000, 192000, {}, 44100},
    // Opus encodes at these rates only; 48 kHz is its own and the default.
    {Container::OPUS, ".opus", "Opus", true, false, false, false, true, 0, 0,
     {8000, 12000, 16000, 24000, 48000}, 48000},
    // MPEG-1, 2 and 2.5 layer III.
    {Container::MP3, ".mp3", "MP3", true, false, false, false, true, 0, 0,
     {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, 44100},
};

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char from a non-ASCII
    // path can be, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The list wins when there is one; the range, inclusive at both ends, counts only without it.
bool rate_allowed(const ContainerInfo& info, int rate) {
    if (!info.rates.empty()) return std::find(info.rates.begin(), info.rates.end(), rate) != info.rates.end();
    return rate >= info.min_rate && rate <= info.max_rate;
}

std::string rate_list(const ContainerInfo& info) {
    std::string text;
    for (int rate : info.rates) text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return text;
}

// WAV headers of the standalone program's layout (wav_format.h) for any
// rate: PCM for s16 and s24, IEEE float with a fact chunk for f32.
std::vector<uint8_t> wav_header(SampleEncoding encoding, int rate, uint64_t frames) {
    std::vector<uint8_t> header;
    const uint32_t rate32 = static_cast<uint32_t>(rate);
    if (encoding == SampleEncoding::F32) {
        // float_header takes a count of frames, while pcm16_header below takes bytes of data. Both
        // casts to 32 bits rely on open having asked wav_holds first.
        const auto h = float_header(static_cast<uint32_t>(frames));
        header.assign(h.begin(), h.end());
        store_u32(&header[24], rate32);
        // Bytes per second: two channels of 4 bytes make 8 per frame, so 44,100 Hz gives 352,800.
        store_u32(&header[28], rate32 * 8);
        return header;
    }
    const uint32_t frame_bytes = encoding == SampleEncoding::S16 ? 4 : 6;
    // s24 starts from the 16-bit header too; the fields that differ, frame size and bits per
    // sample, are overwritten below.
    const auto h = pcm16_header(static_cast<uint32_t>(frames * frame_bytes));
    header.assign(h.begin(), h.end());
    store_u32(&header[24], rate32);
    store_u32(&header[28], rate32 * frame_bytes);
    store_u16(&header[32], static_cast<uint16_t>(frame_bytes));
    // Bits per sample from the size of a stereo frame: 8 * 6 / 2 = 24 for s24, 8 * 4 / 2 = 16 for
    // s16.
    store_u16(&header[34], static_cast<uint16_t>(8 * frame_bytes / 2));
    return header;
}

#if ZEF_HAVE_SNDFILE
// libsndfile calls back through plain function pointers; `user` is the encoder that open passed to
// sf_open_virtual, and these forward to its methods.
sf_count_t io_length(void* user) { return static_cast<AudioEncoder*>(user)->virtual_length(); }
sf_count_t io_seek(sf_count_t offset, int whence, void* user) {
    return static_cast<AudioEncoder*>(user)->virtual_seek(offset, whence);
}
sf_count_t io_read(void*, sf_count_t, void*) { return 0; }  // written only
sf_count_t io_write(const void* bytes, sf_count_t count, void* user) {
    return static_cast<AudioEncoder*>(user)->virtual_write(bytes, count);
}
sf_count_t io_tell(void* user) { return static_cast<AudioEncoder*>(user)->virtual_tell(); }

// The sample encoding matters just for FLAC; the lossy formats ignore it. WAV and raw would get 0,
// but open returns before asking for them.
int sndfile_format(const EncoderSettings& s) {
    switch (s.container) {
        case Container::FLAC:
            return SF_FORMAT_FLAC | (s.encoding == SampleEncoding::S24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        case Container::OGG: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case Container::OPUS: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case Container::MP3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        default: return 0;
    }
}
#endif

}  // namespace

const ContainerInfo* container_for_path(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "out.d/song" has no extension, while
    // "out.d/song.FLAC" finds FLAC. The pointer returned leads into the static table, so the
    // caller doesn't free it.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string extension = lower(path.substr(dot));
    for (const ContainerInfo& info : CONTAINERS) {
        if (extension == info.extension) return &info;
    }
    return nullptr;
}

const ContainerInfo& container_info(Container container) {
    for (const ContainerInfo& info : CONTAINERS) {
        if (info.container == container) return info;
    }
    return CONTAINERS[0];
}

std::optional<SampleEncoding> parse_sample_encoding(std::string_view name) {
    if (name == "s16") return SampleEncoding::S16;
    if (name == "s24") return SampleEncoding::S24;
    if (name == "f32") return SampleEncoding::F32;
    return std::nullopt;
}

const char* encoding_name(SampleEncoding encoding) {
    switch (encoding) {
        case SampleEncoding::S16: return "s16";
        case SampleEncoding::S24: return "s24";
        case SampleEncoding::F32: return "f32";
    }
    // Reached just for a value outside the enumeration.
    return "?";
}

int encoding_bits(SampleEncoding encoding) {
    return encoding == SampleEncoding::S16 ? 16 : encoding == SampleEncoding::S24 ? 24 : 32;
}

// Returns an empty string when the settings can be used, otherwise the message for the user. The
// first problem found is the one reported.
std::string check_settings(const EncoderSettings& s) {
    const ContainerInfo& info = container_info(s.container);
    // Lossy containers are fed floats, so the sample encoding isn't checked for them.
    if (!info.lossy) {
        const bool held = s.encoding == SampleEncoding::S16   ? info.s16
                          : s.encoding == SampleEncoding::S24 ? info.s24
                                                              : info.f32;
        if (!held) {
            // FLAC with f32 is the one pairing the table refuses, so the text can name s16 and s24
            // outright.
            return std::string(info.name) + " holds no " + encoding_name(s.encoding) +
                   " samples (it holds s16 and s24)";
        }
    }
    // The program's own limits come first and hold for every container; the container's narrower
    // ones follow.
    if (s.rate < MIN_OUTPUT_RATE || s.rate > MAX_OUTPUT_RATE) {
        return "sample rate " + std::to_string(s.rate) + " Hz is out of range (" + std::to_string(MIN_OUTPUT_RATE) +
               " to " + std::to_string(MAX_OUTPUT_RATE) + ")";
    }
    if (!rate_allowed(info, s.rate)) {
        if (!info.rates.empty()) {
            return std::string(info.name) + " takes the sample rates " + rate_list(info) + ", not " +
                   std::to_string(s.rate);
        }
        return std::string(info.name) + " takes sample rates from " + std::to_string(info.min_rate) + " to " +
               std::to_string(info.max_rate) + " Hz, not " + std::to_string(s.rate);
    }
    if (s.quality < 0 || s.quality > 10) return "quality " + std::to_string(s.quality) + " is out of range (0 to 10)";
#if !ZEF_HAVE_SNDFILE
    if (info.needs_sndfile) {
        return std::string(info.name) + " output is not in this build (libsndfile was not found when it was built)";
    }
#endif
    return {};
}

// Rounds to the nearest frame by adding half the divisor; `from` must not be 0. 100,000 frames
// from 44,100 to 48,000 Hz are 2 whole seconds, 96,000 frames, plus 11,800 left over, which become
// 12,844: 108,844 in all.
uint64_t frames_at_rate(uint64_t frames, int from, int to) {
    if (from == to) return frames;
    // In two parts, so that no product overflows 64 bits.
    const uint64_t f = static_cast<uint64_t>(from);
    const uint64_t t = static_cast<uint64_t>(to);
    return frames / f * t + ((frames % f) * t + f / 2) / f;
}

// Closes an encoder that finish did not. sf_close may still write through the callbacks, so the
// OutputFile has to outlive an unfinished encoder.
AudioEncoder::~AudioEncoder() {
#if ZEF_HAVE_SNDFILE
    if (sndfile_ != nullptr) sf_close(sndfile_);
#endif
}

// Keeps the first message, since later failures tend to follow from it. It returns false so that
// callers can report and leave in one statement.
bool AudioEncoder::fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
}

bool AudioEncoder::put(const void* bytes, size_t count) {
    if (!out_->write(bytes, count)) return fail(out_->error());
    return true;
}

bool wav_holds(SampleEncoding encoding, uint64_t frames) {
    // Bits of one sample over 4 equal the bytes of a stereo frame: 16 gives 4, 24 gives 6 and 32
    // gives 8.
    const uint64_t frame_bytes = static_cast<uint64_t>(encoding_bits(encoding)) / 4;
    const uint64_t header = encoding == SampleEncoding::F32 ? FLOAT_HEADER_SIZE : PCM16_HEADER_SIZE;
    // A WAV file counts its sizes in 32 bits. Dividing the limit, rather than multiplying the
    // frames, can't overflow. For s16 this allows about 1,073 million frames, some 6.7 hours at
    // 44,100 Hz.
    return frames <= (0xFFFFFFFFull - header) / frame_bytes;
}

// Keeps a pointer to `out` without owning it. For WAV, `frames` must be the exact number to come,
// because the header is written now and not revised; finish compares the two. On false the reason
// is in error_.
bool AudioEncoder::open(OutputFile& out, const EncoderSettings& settings, uint64_t frames) {
    out_ = &out;
    settings_ = settings;
    frames_expected_ = frames;
    if (const std::string problem = check_settings(settings); !problem.empty()) return fail(problem);
    // Two samples per frame; bytes_ has 8 bytes per frame, enough for f32, the widest encoding.
    // The write loops go in steps of CHUNK_FRAMES and so stay inside these buffers.
    pcm16_.assign(2 * CHUNK_FRAMES, 0);
    pcm32_.assign(2 * CHUNK_FRAMES, 0);
    bytes_.assign(8 * CHUNK_FRAMES, 0);
    if (settings.container == Container::WAV) {
        if (!wav_holds(settings.encoding, frames)) {
            return fail("the render is too long for a WAV file (" + std::to_string(frames) + " frames of " +
                        encoding_name(settings.encoding) + "); render a part with '--rows'");
        }
        const std::vector<uint8_t> h = wav_header(settings.encoding, settings.rate, frames);
        return put(h.data(), h.size());
    }
    if (settings.container == Container::RAW) return true;
#if ZEF_HAVE_SNDFILE
    SF_INFO info{};
    info.samplerate = settings.rate;
    info.channels = 2;
    info.format = sndfile_format(settings);
    SF_VIRTUAL_IO io{io_length, io_seek, io_read, io_write, io_tell};
    // `this` is what the callbacks get back, so the encoder must not move while the handle is
    // open. Opening may already write headers through io_write.
    sndfile_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (sndfile_ == nullptr) {
        // A failed write during opening has left its own message in error_, which says more than
        // libsndfile's. With no handle, sf_strerror(nullptr) gives the reason the open failed.
        return fail(error_.empty() ? std::string("cannot encode ") + container_info(settings.container).name + ": " +
                                         sf_strerror(nullptr)
                                   : error_);
    }
    if (container_info(settings.container).lossy) {
        // libsndfile's level runs from 0 (best) to 1 (smallest). For Opus it
        // sets 512 - 500 x level kbit/s, more than Opus needs: quality 0 to
        // 10 is taken as 32 to 256 kbit/s there (7: about 190).
        double level = 1.0 - settings.quality / 10.0;
        // Solves the formula above for the level: quality 7 asks for 32 + 22.4 x 7 = 186 kbit/s,
        // or about 0.652, and quality 0 for 32 kbit/s, or 0.96.
        if (settings.container == Container::OPUS) level = (512.0 - (32.0 + 22.4 * settings.quality)) / 500.0;
        // The level has to be set before the first frames are written, so it is done here rather
        // than in the write methods.
        sf_command(sndfile_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
        if (settings.container == Container::MP3) {
            int mode = SF_BITRATE_MODE_VARIABLE;
            sf_command(sndfile_, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        }
    }
    return true;
#else
    return fail("no encoder for this container in this build");
#endif
}

// Moves just the position libsndfile sees; the output isn't touched until virtual_write compares
// that position with the file's. A seek to the current position succeeds even on an output that
// can't be rewritten.
int64_t AudioEncoder::virtual_seek(int64_t offset, int whence) {
    int64_t target = offset;
    if (whence == SEEK_CUR) target = position_ + offset;
    else if (whence == SEEK_END) target = length_ + offset;
    if (target < 0) return -1;
    // Moving away from the end needs an output that can be rewritten.
    if (target != position_ && !out_->seekable()) return -1;
    position_ = target;
    return position_;
}

int64_t AudioEncoder::virtual_write(const void* bytes, int64_t count) {
    if (count <= 0) return 0;
    bool ok;
    // While libsndfile writes straight on, the two positions agree and a plain write does, which a
    // pipe can take. After a seek they differ, and the bytes go to their place by write_at.
    if (position_ == file_position_) ok = out_->write(bytes, static_cast<size_t>(count));
    else ok = out_->write_at(static_cast<long>(position_), bytes, static_cast<size_t>(count));
    if (!ok) {
        fail(out_->error());
        // A short count tells libsndfile that the write failed; the output's own message stays in
        // error_, where the write methods prefer it.
        return 0;
    }
    position_ += count;
    file_position_ = position_;
    // Rewriting earlier bytes must not shrink the length: 40 bytes put at 0 in 1,000 leave it at
    // 1,000.
    length_ = std::max(length_, position_);
    return count;
}

// Scales, dithers if asked, clips, then rounds. For s16, 0.5 without dither becomes 16,384, while
// 1.0 scales to 32,768 and is clipped to 32,767.
int32_t AudioEncoder::quantize(float sample, double full_scale, int32_t low, int32_t high) {
    double v = static_cast<double>(sample) * full_scale;
    // Only NaN differs from itself. It becomes silence here, since it would pass both clipping
    // tests and its conversion to an integer is undefined.
    if (v != v) return 0;
    if (settings_.dither) {
        // Two uniform values in [0, 1): their difference is triangular over
        // (-1, 1) LSB.
        auto next = [this] {
            // A xorshift generator: a state of 0 would stay 0, so it must start from another
            // value. The state carries over between samples and calls, so the same input from the
            // same state gives the same output.
            dither_state_ ^= dither_state_ << 13;
            dither_state_ ^= dither_state_ >> 17;
            dither_state_ ^= dither_state_ << 5;
            return static_cast<double>(dither_state_) / 4294967296.0;
        };
        // Two statements fix the order of the draws; in a single expression the compiler could
        // choose it.
        const double a = next();
        const double b = next();
        v += a - b;
    }
    // Clipping comes before the cast, because converting a double outside the integer's range is
    // undefined. Infinities end here too.
    if (v >= static_cast<double>(high)) return high;
    if (v <= static_cast<double>(low)) return low;
    return static_cast<int32_t>(std::nearbyint(v));
}

// Takes interleaved stereo samples. The WAV and raw path writes 2 bytes per sample whatever the
// encoding set, so there the encoder must have been opened for s16 to agree with its header. After
// a failure, nothing more is written.
bool AudioEncoder::write_pcm16(const int16_t* samples, size_t frames) {
    if (!error_.empty()) return false;
    frames_written_ += frames;
    if (sndfile_ == nullptr) {
        // WAV and raw: little-endian, whatever the host's order.
        for (size_t start = 0; start < frames; start += CHUNK_FRAMES) {
            const size_t count = std::min(CHUNK_FRAMES, frames - start);
            for (size_t i = 0; i < 2 * count; ++i) {
                // The cast keeps the two's complement bits: -2 becomes 0xFFFE, stored as FE FF.
                store_u16(&bytes_[2 * i], static_cast<uint16_t>(samples[2 * start + i]));
            }
            if (!put(bytes_.data(), 4 * count)) return false;
        }
        return true;
    }
#if ZEF_HAVE_SNDFILE
    if (sf_writef_short(sndfile_, samples, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
        return fail(error_.empty() ? std::string("cannot encode: ") + sf_strerror(sndfile_) : error_);
    }
#endif
    return true;
}

// Samples take one of three ways: f32 for WAV and raw keeps their exact bits, lossy containers get
// the floats as they are, and the rest is quantized chunk by chunk. Clipping and dither here apply
// just to the last.
bool AudioEncoder::write_float(const float* samples, size_t frames) {
    if (!error_.empty()) return false;
    const SampleEncoding encoding = settings_.encoding;
    const bool lossy = container_info(settings_.container).lossy;
    if (sndfile_ == nullptr && encoding == SampleEncoding::F32) {
        frames_written_ += frames;
        for (size_t start = 0; start < frames; start += CHUNK_FRAMES) {
            const size_t count = std::min(CHUNK_FRAMES, frames - start);
            for (size_t i = 0; i < 2 * count; ++i) {
                uint32_t bits;
                // memcpy reads the float's bits without breaking the aliasing rules, so that
                // store_u32 can set the byte order.
                std::memcpy(&bits, &samples[2 * start + i], 4);
                store_u32(&bytes_[4 * i], bits);
            }
            if (!put(bytes_.data(), 8 * count)) return false;
        }
        return true;
    }
#if ZEF_HAVE_SNDFILE
    if (lossy) {
        frames_written_ += frames;
        if (sf_writef_float(sndfile_, samples, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
            return fail(error_.empty() ? std::string("cannot encode: ") + sf_strerror(sndfile_) : error_);
        }
        return true;
    }
#else
    (void)lossy;
#endif
    for (size_t start = 0; start < frames; start += CHUNK_FRAMES) {
        const size_t count = std::min(CHUNK_FRAMES, frames - start);
        const float* from = samples + 2 * start;
        if (encoding == SampleEncoding::S16) {
            for (size_t i = 0; i < 2 * count; ++i) {
                pcm16_[i] = static_cast<int16_t>(quantize(from[i], 32768.0, -32768, 32767));
            }
            // write_pcm16 counts these frames itself. Adding them here as well would count them
            // twice and make finish reject a WAV file.
            if (!write_pcm16(pcm16_.data(), count)) return false;
            continue;
        }
        frames_written_ += count;
        // Full scale is 2 to the 23rd, so 0.5 becomes 4,194,304 without dither. The result sits in
        // the low 24 bits, sign-extended to 32.
        for (size_t i = 0; i < 2 * count; ++i) pcm32_[i] = quantize(from[i], 8388608.0, -8388608, 8388607);
        if (sndfile_ == nullptr) {
            for (size_t i = 0; i < 2 * count; ++i) {
                const uint32_t v = static_cast<uint32_t>(pcm32_[i]);
                // Low byte first, dropping the top byte, which just repeats the sign: -2 is stored
                // as FE FF FF.
                bytes_[3 * i] = static_cast<uint8_t>(v);
                bytes_[3 * i + 1] = static_cast<uint8_t>(v >> 8);
                bytes_[3 * i + 2] = static_cast<uint8_t>(v >> 16);
            }
            if (!put(bytes_.data(), 6 * count)) return false;
            continue;
        }
#if ZEF_HAVE_SNDFILE
        // libsndfile's int samples are 32 bits; FLAC keeps the top 24.
        for (size_t i = 0; i < 2 * count; ++i) pcm32_[i] = static_cast<int32_t>(static_cast<uint32_t>(pcm32_[i]) << 8);
        if (sf_writef_int(sndfile_, pcm32_.data(), static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
            return fail(error_.empty() ? std::string("cannot encode: ") + sf_strerror(sndfile_) : error_);
        }
#endif
    }
    return true;
}

// Must be called while the OutputFile can still be written, since closing lets libsndfile flush
// what it holds through the callbacks. The result covers the whole encoding, earlier failed writes
// included.
bool AudioEncoder::finish() {
#if ZEF_HAVE_SNDFILE
    if (sndfile_ != nullptr) {
        const int status = sf_close(sndfile_);
        // Cleared so that the destructor, or a second call, doesn't close the handle again.
        sndfile_ = nullptr;
        // The handle is gone by now, so the text comes from the status code instead. A write that
        // failed during the close has already set error_ and keeps its message.
        if (status != 0 && error_.empty()) fail(std::string("cannot encode: ") + sf_error_number(status));
    }
#endif
    // A header with the wrong count would misstate the length of the data, so too few or too many
    // frames both fail. Other containers aren't held to the expected count.
    if (error_.empty() && settings_.container == Container::WAV && frames_written_ != frames_expected_) {
        fail("the WAV header promised " + std::to_string(frames_expected_) + " frames, but " +
             std::to_string(frames_written_) + " were written");
    }
    return error_.empty();
}

}  // namespace zef
