// Column-major to row-major copy of a device's pattern.
#include "engine/device.h"

namespace zef {

// Transposes a column-major pattern into row-major bytes; any stride bytes past row_width stay 0.
PatternRows::PatternRows(int row_count, int row_width, int row_stride, const uint8_t* column_major)
    : bytes_(static_cast<size_t>(row_count) * row_stride, 0),
      row_count_(row_count),
      row_width_(row_width),
      row_stride_(row_stride) {
    for (int j = 0; j < row_width; ++j) {
        const uint8_t* column = column_major + static_cast<size_t>(j) * row_count;
        for (int k = 0; k < row_count; ++k) {
            // With 4 rows and stride 3, column 1 of row 2 moves from byte 6 to 7.
            bytes_[static_cast<size_t>(k) * row_stride + j] = column[k];
        }
    }
}

}  // namespace zef
