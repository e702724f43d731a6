// Helpers for the effect tests: devices built from row-major rows, bit
// comparisons of samples.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "testing/bits.h"

namespace zef::testing {

using Rows = std::vector<std::vector<uint8_t>>;

// The column-major pattern block of `rows`, each `width` bytes wide.
inline std::vector<uint8_t> column_major(const Rows& rows, int width) {
    const size_t count = rows.size();
    std::vector<uint8_t> pattern(count * width);
    for (size_t k = 0; k < count; ++k) {
        for (int j = 0; j < width; ++j) pattern[j * count + k] = rows[k][j];
    }
    return pattern;
}

// A device of class D over `rows`, not yet ticked.
template <typename D>
std::unique_ptr<D> make_device(const Rows& rows) {
    const std::vector<uint8_t> pattern = column_major(rows, D::COLUMNS);
    return std::make_unique<D>(static_cast<int>(rows.size()), pattern.data());
}

// A device of class D with one row, already ticked so that the row applies.
template <typename D>
std::unique_ptr<D> ticked_device(const std::vector<uint8_t>& row) {
    auto device = make_device<D>({row});
    device->tick();
    return device;
}

// An interleaved stereo buffer of `frames` frames, all zero.
inline std::vector<float> silence(int frames) { return std::vector<float>(2 * static_cast<size_t>(frames), 0.0f); }

}  // namespace zef::testing
