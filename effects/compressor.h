// Static-curve compressor: threshold, ratio and output gain (channel type 6).
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class Compressor final : public DeviceWithState<Compressor> {
public:
    // Channel type 6.
    static const DeviceKind KIND;

    enum Column : int { THRESHOLD = 0, RATIO = 1, GAIN = 2, COLUMNS = 3 };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    Compressor(int row_count, const uint8_t* pattern);

    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Threshold in steps of 1/255 of the level.
    uint8_t threshold() const { return parameters_[THRESHOLD]; }
    // Whole-number divisor of the magnitude above the threshold; 0 acts as 1.
    uint8_t ratio() const { return parameters_[RATIO]; }
    // Output gain in steps of 20/255.
    uint8_t gain() const { return parameters_[GAIN]; }


    static constexpr auto state_fields() { return state_list(state_base<DeviceWithState>, &Compressor::parameters_); }

private:
    std::array<uint8_t, COLUMNS> parameters_{};
};

}  // namespace zef
