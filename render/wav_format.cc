// WAV header layouts and sample conversion.
#include "render/wav_format.h"

#include <cmath>
#include <cstring>

#include "dsp/units.h"

namespace zef {

namespace {

// Builds the headers of the two WAV forms and scales mixed float samples by the master volume.
// Both header functions fill a zeroed array at fixed offsets through the same tag, format and
// little-endian store helpers. The two 16-bit functions share one product and one range, so the
// clip count matches what the conversion saturates; a change to one has to be made in the other.
void put_tag(uint8_t* at, const char* tag) { std::memcpy(at, tag, 4); }

void put_format(uint8_t* at, uint16_t tag, uint16_t bits, uint32_t chunk_size) {
    put_tag(at, "fmt ");
    store_u32(at + 4, chunk_size);
    store_u16(at + 8, tag);
    store_u16(at + 10, 2);       // channels
    store_u32(at + 12, 44100);   // frames per second
    // Sixteen bits give 2 * 16 / 8 = 4 bytes per frame and 176400 bytes per second; 32 bits give 8
    // and 352800.
    const uint16_t frame_bytes = static_cast<uint16_t>(2 * bits / 8);
    store_u32(at + 16, 44100u * frame_bytes);
    store_u16(at + 20, frame_bytes);
    store_u16(at + 22, bits);
}

}  // namespace

std::array<uint8_t, PCM16_HEADER_SIZE> pcm16_header(uint32_t data_size) {
    std::array<uint8_t, PCM16_HEADER_SIZE> h{};
    put_tag(&h[0], "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes: 44 - 8 = 36.
    store_u32(&h[4], 36 + data_size);
    put_tag(&h[8], "WAVE");
    put_format(&h[12], 1, 16, 16);
    put_tag(&h[36], "data");
    store_u32(&h[40], data_size);
    return h;
}

std::array<uint8_t, FLOAT_HEADER_SIZE> float_header(uint32_t frames) {
    std::array<uint8_t, FLOAT_HEADER_SIZE> h{};
    const uint32_t data_size = frames * 8;
    put_tag(&h[0], "RIFF");
    store_u32(&h[4], FLOAT_HEADER_SIZE - 8 + data_size);
    put_tag(&h[8], "WAVE");
    put_format(&h[12], 3, 32, 18);
    store_u16(&h[36], 0);  // no extension bytes
    // The 18-byte format body ends at 12 + 8 + 18 = 38, two bytes later than in the PCM header.
    put_tag(&h[38], "fact");
    store_u32(&h[42], 4);
    store_u32(&h[46], frames);
    put_tag(&h[50], "data");
    store_u32(&h[54], data_size);
    return h;
}

void convert_to_pcm16(const float* source, int16_t* destination, int count, uint8_t master_volume) {
    const double volume = master_volume;
    for (int i = 0; i < count; ++i) {
        // Exact in double: an 8-bit integer times a float times 127.
        const double v = volume * static_cast<double>(source[i]) * 127.0;
        int16_t sample;
        // Not-a-number must be caught first: it fails both range tests and would reach the integer
        // cast, which is undefined for it.
        if (v != v) sample = 0;
        else if (v >= 32767.0) sample = 32767;
        else if (v <= -32768.0) sample = -32768;
        else sample = static_cast<int16_t>(static_cast<int32_t>(v));
        destination[i] = sample;
    }
}

uint64_t count_pcm16_clips(const float* source, int count, uint8_t master_volume) {
    const double volume = master_volume;
    uint64_t clipped = 0;
    for (int i = 0; i < count; ++i) {
        // The product of convert_to_pcm16; a value that truncates outside
        // the 16 bits (or is not a number) saturates.
        const double truncated = std::trunc(volume * static_cast<double>(source[i]) * 127.0);
        // Written as a negated range test so that not-a-number, which fails every comparison, is
        // counted too. 32767.5 truncates to 32767 and is not a clip.
        if (!(truncated <= 32767.0 && truncated >= -32768.0)) ++clipped;
    }
    return clipped;
}

void convert_to_float(const float* source, float* destination, int count, uint8_t master_volume) {
    const double volume = master_volume;
    for (int i = 0; i < count; ++i) {
        // Volume 254 returns the sample unchanged and 127 halves it. Nothing is clamped, so values
        // beyond 1.0 survive.
        destination[i] = static_cast<float>(static_cast<double>(source[i]) * volume / units::UNITY_MASTER_VOLUME);
    }
}

}  // namespace zef
