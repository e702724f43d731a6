// The C interface's helpers for programs that write the files themselves.
#include <cstring>

#include "render/wav_format.h"
#include "zef/zef.h"

extern "C" {

int zef_wav_header_s16(long long frames, uint8_t* header, size_t header_size) {
    // The RIFF size (36 + data) must fit in 32 bits.
    constexpr long long MAX_FRAMES = (0xFFFFFFFFll - 36) / 4;
    if (header == nullptr || header_size < zef::PCM16_HEADER_SIZE || frames < 0 || frames > MAX_FRAMES) return -1;
    const auto h = zef::pcm16_header(static_cast<uint32_t>(4 * frames));
    std::memcpy(header, h.data(), h.size());
    return zef::PCM16_HEADER_SIZE;
}

}  // extern "C"
