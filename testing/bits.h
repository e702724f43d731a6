// The bits of a value, for comparisons that must be exact: -0 apart from +0,
// every NaN by its payload.
#pragma once

#include <bit>
#include <cstdint>

namespace zef::testing {

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace zef::testing
