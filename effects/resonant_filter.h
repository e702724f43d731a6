// Stereo resonant filter: one state-variable filter per side sharing one
// tuning (channel type 4).
#pragma once

#include <array>
#include <cstdint>

#include "dsp/state_variable_filter.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class ResonantFilter final : public DeviceWithState<ResonantFilter> {
public:
    // Channel type 4.
    static const DeviceKind KIND;

    enum Column : int { MODE = 0, CUTOFF = 1, RESONANCE = 2, COLUMNS = 3 };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    ResonantFilter(int row_count, const uint8_t* pattern);

    // Applies the next row; retunes when its cutoff or resonance column is set.
    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Filter output number for both sides (0 bypass .. 5 spare; 6 and above
    // pass samples through like 0).
    uint8_t mode() const { return parameters_[MODE]; }
    // Cutoff in steps of 44,100/255 Hz.
    uint8_t cutoff() const { return parameters_[CUTOFF]; }
    // Resonance in steps of 1/255.
    uint8_t resonance() const { return parameters_[RESONANCE]; }

    const StateVariableFilter& left_filter() const { return left_filter_; }
    const StateVariableFilter& right_filter() const { return right_filter_; }

    static constexpr auto state_fields() {
        using R = ResonantFilter;
        return state_list(state_base<DeviceWithState>, &R::parameters_, &R::left_filter_, &R::right_filter_);
    }

private:
    void retune();

    std::array<uint8_t, COLUMNS> parameters_{};

    // The right filter never tunes itself: it holds the left one's
    // coefficient and damping, with state of its own.
    StateVariableFilter left_filter_;
    StateVariableFilter right_filter_;
};

}  // namespace zef
