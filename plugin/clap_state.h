// The CLAP state's bytes to and from the framework's framing of its states
// ("__dpf_state_begin__", then key and value pairs, each ended by a zero,
// "__dpf_state_end__", 0xFE), and the transport's song position as a frame.
#pragma once

#include <cstdint>
#include <string>

#include "clap/events.h"

namespace zef_plugin {

// The framework's state that sets only the song.
std::string framework_state_of_song(const std::string& source);
// The song's value in a state the framework saved; false without one.
bool song_of_framework_state(const std::string& framed, std::string& source);

// The frame of the transport's song position at `rate` (its seconds, or
// its beats at its tempo), or `fallback` when it has neither.
int64_t transport_frame(const clap_event_transport_t& transport, double rate, int64_t fallback);

}  // namespace zef_plugin
