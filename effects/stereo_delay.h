// Feedback echo with a separate line, length, dry, wet and feedback per side
// (channel type 5). The mixer renders it in every row so echoes ring on.
#pragma once

#include <array>
#include <cstdint>

#include "effects/delay_line.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

// Samples per step of a length byte, about 7.71 ms at SAMPLE_RATE.
inline constexpr int DELAY_STEP = 340;

class StereoDelay final : public DeviceWithState<StereoDelay> {
public:
    // Channel type 5.
    static const DeviceKind KIND;

    enum Column : int {
        DRY_LEFT = 0,
        DRY_RIGHT = 1,
        WET_LEFT = 2,
        WET_RIGHT = 3,
        LENGTH_LEFT = 4,
        LENGTH_RIGHT = 5,
        // Columns 6 and 7 are stored but nothing reads them.
        FEEDBACK_LEFT = 8,
        FEEDBACK_RIGHT = 9,
        COLUMNS = 10,
    };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    StereoDelay(int row_count, const uint8_t* pattern);

    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Every share is byte / 255; lengths are byte * DELAY_STEP samples.
    uint8_t parameter(int column) const { return parameters_[column]; }
    int left_cursor() const { return left_cursor_; }
    int right_cursor() const { return right_cursor_; }

    static constexpr auto state_fields() {
        using S = StereoDelay;
        return state_list(state_base<DeviceWithState>, &S::parameters_, &S::left_line_, &S::right_line_,
                          &S::left_cursor_, &S::right_cursor_);
    }

private:
    void clear_lines();

    std::array<uint8_t, COLUMNS> parameters_{};

    DelayLine left_line_;
    DelayLine right_line_;
    // The slot read and then written by the next sample of each side.
    int32_t left_cursor_ = 0;
    int32_t right_cursor_ = 0;
};

}  // namespace zef
