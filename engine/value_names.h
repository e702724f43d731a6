// Named values that several devices' columns share in the song language.
#pragma once

#include "engine/device_kind.h"

namespace zef {

// The wave table's shapes.
inline constexpr ValueName WAVEFORM_NAMES[] = {
    {"sine", 0}, {"square", 1}, {"saw", 2}, {"noise", 3}, {"triangle", 4}, {"silence", 5},
};

// Filter outputs 0 .. 4; 5 (the filter's spare output) has no name.
inline constexpr ValueName FILTER_MODE_NAMES[] = {
    {"bypass", 0}, {"low-pass", 1}, {"high-pass", 2}, {"band-pass", 3}, {"notch", 4},
};

}  // namespace zef
