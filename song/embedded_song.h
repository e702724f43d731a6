// The module image that the standalone program renders, with its size.
#pragma once

#include <cstdint>

namespace zef {

extern const uint8_t EMBEDDED_SONG[];
extern const uint32_t EMBEDDED_SONG_SIZE;

}  // namespace zef
