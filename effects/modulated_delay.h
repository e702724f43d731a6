// Short delay with a sine-swept read offset and five ways to combine the
// delayed sample with the frame (channel type 8): chorus, flanger, ring.
#pragma once

#include <array>
#include <cstdint>

#include "effects/delay_line.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class ModulatedDelay final : public DeviceWithState<ModulatedDelay> {
public:
    // Channel type 8.
    static const DeviceKind KIND;

    enum Column : int { RATE = 0, DEPTH = 1, COMBINE_MODE = 2, COLUMNS = 3 };

    enum CombineMode : int {
        COMBINE_REPLACE = 0,
        COMBINE_ADD = 1,
        COMBINE_SUBTRACT = 2,
        COMBINE_REVERSE_SUBTRACT = 3,
        COMBINE_MULTIPLY = 4,
        // 5 and above pass the frame through; the line still records.
    };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    ModulatedDelay(int row_count, const uint8_t* pattern);

    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // LFO rate, about byte * 10/255 Hz.
    uint8_t rate() const { return parameters_[RATE]; }
    // Read offset sweeps 0 .. 2 * byte frames.
    uint8_t depth() const { return parameters_[DEPTH]; }
    uint8_t combine_mode() const { return parameters_[COMBINE_MODE]; }

    int write_index() const { return write_index_; }
    int64_t lfo_counter() const { return lfo_counter_; }

    static constexpr auto state_fields() {
        using M = ModulatedDelay;
        return state_list(state_base<DeviceWithState>, &M::parameters_, &M::line_, &M::write_index_,
                          &M::lfo_counter_);
    }

private:
    std::array<uint8_t, COLUMNS> parameters_{};

    // Mono, fed from the left input only.
    DelayLine line_;
    int32_t write_index_ = 0;
    // Frames rendered since construction: the LFO's time base. 64 bits, so
    // it cannot overflow in any render length.
    int64_t lfo_counter_ = 0;
};

// The slot read `offset` frames behind write index `w` (0 .. 88,199): the
// sample written ceil(offset) frames ago. An offset that is not a finite
// value within reach (it cannot be with byte parameters) reads slot w.
int modulated_read_index(int32_t w, double offset);

}  // namespace zef
