// Helpers for the instrument tests: patterns written row by row, the shared
// tables and a fresh noise cursor per test.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "dsp/tables.h"
#include "engine/device.h"
#include "testing/bits.h"

namespace zef::testing {

// Builds a column-major pattern of `width` columns. Every cell is `fill`
// unless a row sets it: rows.set(k, column, value).
class Pattern {
public:
    Pattern(int row_count, int width, uint8_t fill) : rows_(row_count), width_(width) {
        for (auto& row : rows_) row.assign(width, fill);
    }
    Pattern& set(int row, int column, uint8_t value) {
        rows_[row][column] = value;
        return *this;
    }
    Pattern& set(int row, std::initializer_list<std::pair<int, uint8_t>> cells) {
        for (const auto& [column, value] : cells) rows_[row][column] = value;
        return *this;
    }
    int row_count() const { return static_cast<int>(rows_.size()); }
    // Column j of row k at j * row_count + k; one spare byte so that an
    // empty pattern still has a valid address.
    std::vector<uint8_t> column_major() const {
        std::vector<uint8_t> out(static_cast<size_t>(row_count()) * width_ + 1, 0xEE);
        for (int k = 0; k < row_count(); ++k) {
            for (int j = 0; j < width_; ++j) out[static_cast<size_t>(j) * row_count() + k] = rows_[k][j];
        }
        return out;
    }

private:
    std::vector<std::vector<uint8_t>> rows_;
    int width_;
};

// A stereo buffer pre-filled with garbage: generators must overwrite it.
struct Buffer {
    explicit Buffer(int frames) : samples(2 * static_cast<size_t>(frames), 123.25f) {}
    float* data() { return samples.data(); }
    float left(int i) const { return samples[2 * static_cast<size_t>(i)]; }
    float right(int i) const { return samples[2 * static_cast<size_t>(i) + 1]; }
    std::vector<float> samples;
};

struct SongContext {
    SongContext() : noise(shared_dsp_tables().noise) { context = {&shared_dsp_tables(), &noise}; }
    NoiseSource noise;
    DeviceContext context;
};

}  // namespace zef::testing
