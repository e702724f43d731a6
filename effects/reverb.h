// Reverb: eight feedback combs that both sides pass through in turn
// (channel type 16).
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "effects/delay_line.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

inline constexpr int COMB_COUNT = 8;

// Comb lengths in cursor steps, comb 0 first: four pairs L, L + 23. Both
// sides step every comb, so a step is half a frame; the odd lengths hand a
// sample from one side to the other at every lap.
inline constexpr std::array<int, COMB_COUNT> COMB_LENGTHS = {1116, 1139, 1188, 1211, 1277, 1300, 1356, 1379};

class Reverb final : public DeviceWithState<Reverb> {
public:
    // Channel type 16.
    static const DeviceKind KIND;

    enum Column : int { DRY = 0, WET = 1, FEEDBACK = 2, TAIL_MIX = 3, SPARE = 4, COLUMNS = 5 };

    // `pattern` holds row_count * COLUMNS bytes, column-major.
    Reverb(int row_count, const uint8_t* pattern);

    void tick() override;
    int render(float* buffer, int frames, float level) override;

    // Input gain, byte / 255.
    uint8_t dry() const { return parameters_[DRY]; }
    // Gain of the comb sum, byte / 255.
    uint8_t wet() const { return parameters_[WET]; }
    // Comb feedback 0.73 + byte * 0.25/255.
    uint8_t feedback() const { return parameters_[FEEDBACK]; }
    // Share of the delayed sample in each comb's output, byte / 255.
    uint8_t tail_mix() const { return parameters_[TAIL_MIX]; }
    // Stored; nothing reads it.
    uint8_t spare() const { return parameters_[SPARE]; }

    int comb_cursor(int j) const { return cursors_[j]; }

    static constexpr auto state_fields() {
        return state_list(state_base<DeviceWithState>, &Reverb::parameters_, &Reverb::lines_, &Reverb::cursors_);
    }

private:
    void clear_combs();

    std::array<uint8_t, COLUMNS> parameters_{};

    // Comb j wraps at COMB_LENGTHS[j], so its line holds that many samples.
    template <size_t... J>
    static std::array<DelayLine, COMB_COUNT> comb_lines(std::index_sequence<J...>) {
        return {DelayLine(COMB_LENGTHS[J])...};
    }
    std::array<DelayLine, COMB_COUNT> lines_ = comb_lines(std::make_index_sequence<COMB_COUNT>());
    std::array<int32_t, COMB_COUNT> cursors_{};
};

}  // namespace zef
