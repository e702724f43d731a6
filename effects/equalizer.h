// Three-band equalizer: low-pass, band-pass and high-pass copies added back
// with signed gains (channel type 9).
#pragma once

#include <array>
#include <cstdint>

#include "dsp/state_variable_filter.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class Equalizer final : public DeviceWithState<Equalizer> {
public:
    // Channel type 9.
    static const DeviceKind KIND;

    enum Column : int {
        LOW_GAIN = 0,
        MID_GAIN = 1,
        HIGH_GAIN = 2,
        LOW_CUTOFF = 3,
        LOW_RESONANCE = 4,
        MID_CUTOFF = 5,
        MID_RESONANCE = 6,
        HIGH_CUTOFF = 7,
        HIGH_RESONANCE = 8,
        COLUMNS = 9,
    };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    Equalizer(int row_count, const uint8_t* pattern);

    // Applies the next row, then retunes each band whose cutoff or resonance
    // column was set, low band first.
    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Gains are (byte - 128) * 20/127: 128 removes the band.
    uint8_t low_gain() const { return parameters_[LOW_GAIN]; }
    uint8_t mid_gain() const { return parameters_[MID_GAIN]; }
    uint8_t high_gain() const { return parameters_[HIGH_GAIN]; }
    // Low cutoff in steps of 2 Hz; mid and high in steps of 44,100/255 Hz.
    uint8_t low_cutoff() const { return parameters_[LOW_CUTOFF]; }
    uint8_t low_resonance() const { return parameters_[LOW_RESONANCE]; }
    uint8_t mid_cutoff() const { return parameters_[MID_CUTOFF]; }
    uint8_t mid_resonance() const { return parameters_[MID_RESONANCE]; }
    uint8_t high_cutoff() const { return parameters_[HIGH_CUTOFF]; }
    uint8_t high_resonance() const { return parameters_[HIGH_RESONANCE]; }

    const StateVariableFilter& low_filter() const { return low_filter_; }
    const StateVariableFilter& mid_filter() const { return mid_filter_; }
    const StateVariableFilter& high_filter() const { return high_filter_; }

    static constexpr auto state_fields() {
        using E = Equalizer;
        return state_list(state_base<DeviceWithState>, &E::parameters_, &E::low_filter_, &E::mid_filter_,
                          &E::high_filter_);
    }

private:
    std::array<uint8_t, COLUMNS> parameters_{};

    // One set for both sides: each filter steps over left and right samples
    // alternately, carrying state from one side into the other.
    StateVariableFilter low_filter_;
    StateVariableFilter mid_filter_;
    StateVariableFilter high_filter_;
};

}  // namespace zef
