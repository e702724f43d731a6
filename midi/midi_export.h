// Songs to MIDI files: one track per generator channel, the tempo map,
// notes at their rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/module_writer.h"

namespace zef::midi {

inline constexpr int EXPORT_TICKS_PER_BEAT = 480;
inline constexpr int EXPORT_SYNTH_VELOCITY = 100;

struct ExportSummary {
    int tracks = 0;
    int notes = 0;
    int ticks_per_beat = EXPORT_TICKS_PER_BEAT;
    int out_of_range = 0;  // notes above key 127, which MIDI cannot hold
};

// A type 1 file of `module` (a valid module, as describe_module or the
// compiler gives it): a tempo track named `song_name`, then one track per
// drum, mono or poly synth channel, named `channel_names[ch]` (or after its
// device and number). Drums play on MIDI channel 10 with the General MIDI
// key of their name, a hit's main trigger level as its velocity; synth notes
// on channels 1 to 16 (not 10) at velocity 100, each held until its
// column's next note or release. 480 ticks per beat, or a multiple when the
// song's rows per beat do not divide it.
std::vector<uint8_t> export_midi(const ModuleDescription& module, const std::vector<std::string>& channel_names,
                                 std::string_view song_name, ExportSummary* summary = nullptr);

}  // namespace zef::midi
