// Static compressor curve: magnitudes above the threshold are divided by the
// ratio, then every sample is scaled by the gain. No detector, no memory.
#include "effects/compressor.h"

#include <cmath>

namespace zef {

Compressor::Compressor(int row_count, const uint8_t* pattern) : Device(row_count, COLUMNS, COLUMNS, pattern) {}

void Compressor::tick() {
    if (const uint8_t* row = next_row()) apply_row(parameters_.data(), row, COLUMNS);
}

int Compressor::render(float* buffer, int frames, float level) {
    const double t = static_cast<float>(threshold() * (1.0 / 255.0));
    const double g = static_cast<float>(gain() * 20.0 / 255.0);
    // A ratio of 0 would divide by zero; it keeps the curve straight like 1.
    const double divisor = ratio() == 0 ? 1.0 : ratio();
    const double full_scale = level;
    const int count = 2 * frames;
    for (int i = 0; i < count; ++i) {
        const double e = buffer[i] / full_scale;
        const double m = std::fabs(e);
        // Zero has no sign to restore (e / m would be 0 / 0); it stays as it is.
        if (m == 0.0) continue;
        const double y = m <= t ? m : t + (m - t) / divisor;
        const double s = e / m;
        buffer[i] = static_cast<float>(full_scale * s * (y * g));
    }
    return 1;
}

}  // namespace zef
