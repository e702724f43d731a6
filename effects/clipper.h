// Hard clipper with an input drive (channel type 2).
#pragma once

#include <array>
#include <cstdint>

#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class Clipper final : public DeviceWithState<Clipper> {
public:
    // Channel type 2.
    static const DeviceKind KIND;

    enum Column : int { DRIVE = 0, CLIP_LEVEL = 1, COLUMNS = 2 };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    Clipper(int row_count, const uint8_t* pattern);

    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Input gain 1 + byte * 10/255.
    uint8_t drive() const { return parameters_[DRIVE]; }
    // Clamp bound in steps of 1/255 of the level.
    uint8_t clip_level() const { return parameters_[CLIP_LEVEL]; }


    static constexpr auto state_fields() { return state_list(state_base<DeviceWithState>, &Clipper::parameters_); }

private:
    std::array<uint8_t, COLUMNS> parameters_{};
};

}  // namespace zef
