// Where rendered rows go.
#pragma once

#include <cstdint>

namespace zef {

// Receives each rendered row: the master mix before master volume, and the
// volume in force for the row.
class RowSink {
public:
    virtual ~RowSink() = default;
    // False stops the render (an output failed).
    virtual bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) = 0;
};

}  // namespace zef
