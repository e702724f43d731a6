// The framework's CLAP state framing, and the transport's position.
#include "plugin/clap_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "clap/fixedpoint.h"

namespace zef_plugin {

namespace {

const std::string STATE_BEGIN = "__dpf_state_begin__";
const std::string STATE_END = "__dpf_state_end__";

}  // namespace

std::string framework_state_of_song(const std::string& source) {
    std::string framed;
    for (const std::string& part : {STATE_BEGIN, std::string("song"), source, STATE_END}) {
        framed += part;
        framed += '\0';
    }
    framed += '\xfe';
    return framed;
}

bool song_of_framework_state(const std::string& framed, std::string& source) {
    // Zero-ended strings up to the terminator; between the state markers
    // they come in key and value pairs.
    size_t at = 0;
    bool in_states = false;
    for (;;) {
        if (at >= framed.size() || framed[at] == '\xfe') return false;
        const size_t end = framed.find('\0', at);
        if (end == std::string::npos) return false;
        const std::string key = framed.substr(at, end - at);
        at = end + 1;
        if (key == STATE_BEGIN || key == STATE_END) {
            in_states = key == STATE_BEGIN;
            continue;
        }
        // The other sections' markers (parameters) stand alone too.
        if (key.starts_with("__dpf_") && (key.ends_with("_begin__") || key.ends_with("_end__"))) continue;
        const size_t value_end = framed.find('\0', at);
        if (value_end == std::string::npos) return false;
        if (in_states && key == "song") {
            source = framed.substr(at, value_end - at);
            return true;
        }
        at = value_end + 1;
    }
}

int64_t transport_frame(const clap_event_transport_t& transport, double rate, int64_t fallback) {
    double seconds;
    if (transport.flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) {
        seconds = static_cast<double>(transport.song_pos_seconds) / static_cast<double>(CLAP_SECTIME_FACTOR);
    } else if ((transport.flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) && (transport.flags & CLAP_TRANSPORT_HAS_TEMPO) &&
               transport.tempo > 0.0) {
        seconds = static_cast<double>(transport.song_pos_beats) / static_cast<double>(CLAP_BEATTIME_FACTOR) * 60.0 /
                  transport.tempo;
    } else {
        return fallback;
    }
    // The fixed point has 2^31 steps a second, some 48,700 a frame: the
    // nearest frame is the host's.
    return std::max<int64_t>(0, std::llround(seconds * rate));
}

}  // namespace zef_plugin
