// WAV headers and the conversion of the float mix to 16-bit samples.
#pragma once

#include <array>
#include <cstdint>

namespace zef {

inline constexpr int PCM16_HEADER_SIZE = 44;
inline constexpr int FLOAT_HEADER_SIZE = 58;  // with a cbSize field and a fact chunk
// The sizes written before the length is known, patched after the last row.
inline constexpr uint32_t PLACEHOLDER_DATA_SIZE = 1344000;

// 16-bit stereo PCM at 44.1 kHz with `data_size` bytes of samples.
std::array<uint8_t, PCM16_HEADER_SIZE> pcm16_header(uint32_t data_size);
// 32-bit IEEE float stereo at 44.1 kHz with `frames` frames.
std::array<uint8_t, FLOAT_HEADER_SIZE> float_header(uint32_t frames);

// sample * master_volume * 127, truncated toward zero and saturated to 16
// bits; not-a-number gives 0.
void convert_to_pcm16(const float* source, int16_t* destination, int count, uint8_t master_volume);

// How many of the samples convert_to_pcm16 saturates (or finds not a number).
uint64_t count_pcm16_clips(const float* source, int count, uint8_t master_volume);

// sample * master_volume / 254 in double, rounded to float.
void convert_to_float(const float* source, float* destination, int count, uint8_t master_volume);

// Little-endian stores for the few multi-byte values of the headers.
inline void store_u16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* at, uint32_t v) {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace zef
