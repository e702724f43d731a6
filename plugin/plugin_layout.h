// The plugin's parameters and states, by index: the volume, then a mute and
// a solo for each channel slot.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/song_player.h"

namespace zef_plugin {

constexpr uint32_t PARAMETER_VOLUME = 0;
constexpr uint32_t PARAMETER_COUNT = 1 + 2 * CHANNEL_SLOTS;
constexpr uint32_t STATE_FILE = 0;
constexpr uint32_t STATE_SONG = 1;
constexpr uint32_t STATE_COUNT = 2;

struct ChannelParameter {
    int slot;  // channel slot + 1 is the song's channel
    bool solo;
};

// For the parameters after the volume: mute 1, solo 1, mute 2, ...
inline ChannelParameter channel_parameter(uint32_t index) {
    return {static_cast<int>((index - 1) / 2), (index - 1) % 2 == 1};
}

inline std::string channel_parameter_name(ChannelParameter p) {
    return "Channel " + std::to_string(p.slot + 1) + (p.solo ? " solo" : " mute");
}

inline std::string channel_parameter_symbol(ChannelParameter p) {
    return std::string(p.solo ? "solo_" : "mute_") + std::to_string(p.slot + 1);
}

}  // namespace zef_plugin
