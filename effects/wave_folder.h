// Wave folder: drive, then values past the threshold fold back towards zero
// (channel type 15).
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class WaveFolder final : public DeviceWithState<WaveFolder> {
public:
    // Channel type 15.
    static const DeviceKind KIND;

    enum Column : int { DRIVE = 0, THRESHOLD = 1, FOLD = 2, COLUMNS = 3 };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    WaveFolder(int row_count, const uint8_t* pattern);

    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Input gain 1 + byte * 100/255.
    uint8_t drive() const { return parameters_[DRIVE]; }
    // Fold threshold in steps of 1/255 of the level.
    uint8_t threshold() const { return parameters_[THRESHOLD]; }
    // Fold amount in steps of 1/255; 0 makes a hard clip at the threshold.
    uint8_t fold() const { return parameters_[FOLD]; }


    static constexpr auto state_fields() { return state_list(state_base<DeviceWithState>, &WaveFolder::parameters_); }

private:
    std::array<uint8_t, COLUMNS> parameters_{};
};

// One driven value V through the fold at threshold T with amount A, all three
// already rounded to float. Odd in V; values within +-T pass unchanged.
float fold_sample(float v, float t, float a);

}  // namespace zef
