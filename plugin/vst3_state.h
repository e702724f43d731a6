// The VST3 component state as exactly the bytes of a song source or module
// file, in place of the framework's framing of its states: the two member
// functions that cmake/plugin.cmake puts into the framework's VST3 plugin
// call these. Saved, the state is the song's source.
#pragma once

#include <algorithm>
#include <string>

#include "plugin/song_state.h"
#include "travesty/bstream.h"

namespace zef_plugin {

template <class Exporter, class States>
v3_result vst3_set_state(v3_bstream** stream, Exporter& plugin, States& states) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        int32_t got = 0;
        if (v3_cpp_obj(stream)->read(stream, buffer, sizeof buffer, &got) != V3_OK || got < 0) return V3_INTERNAL_ERR;
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    const SongState song = read_song_state(bytes.data(), bytes.size(), "song");
    if (!song.ok()) {
        d_stderr("zef: the state is not a song (the song before plays on): %s", song.error.c_str());
        return V3_INVALID_ARG;
    }
    states[typename States::key_type("song")] = typename States::mapped_type(song.source.c_str());
    plugin.setState("song", song.source.c_str());
    return V3_OK;
}

template <class Exporter>
v3_result vst3_get_state(v3_bstream** stream, Exporter& plugin) {
    const auto source = plugin.getStateValue("song");
    const char* at = source.buffer();
    for (size_t left = source.length(); left > 0;) {
        int32_t written = 0;
        const int32_t n = static_cast<int32_t>(std::min<size_t>(left, 1 << 30));
        if (v3_cpp_obj(stream)->write(stream, const_cast<char*>(at), n, &written) != V3_OK || written <= 0) {
            return V3_INTERNAL_ERR;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return V3_OK;
}

}  // namespace zef_plugin
