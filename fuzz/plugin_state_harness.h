// What the plugin state fuzzer asks of every input, shared with the corpus
// replay test: the bytes are a song or one error, never a crash. A song is
// kept as source text that builds the module it plays, which opens; an
// error keeps nothing. The framework's framing of a state, which the CLAP
// entry reads and writes, gives the song back whole, and reads any bytes
// without harm.
#pragma once

#include <string>
#include <zef/zef.h>

#include "plugin/clap_state.h"
#include "plugin/song_state.h"

namespace zef_plugin::fuzz {

// Calls `broken(what)` for a broken promise; true when the bytes are a song.
template <typename Broken>
bool exercise_state(const std::string& bytes, Broken&& broken) {
    const SongState state = read_song_state(bytes.data(), bytes.size(), "fuzz");
    std::string song;
    (void)song_of_framework_state(bytes, song);
    if (!state.ok()) {
        if (!state.source.empty() || !state.module.empty()) broken("a song kept beside an error");
        return false;
    }
    if (state.source.empty() || state.module.empty()) broken("a song without its source or module");
    const SongState again = read_song_state(state.source.data(), state.source.size(), "fuzz");
    if (!again.ok() || again.module != state.module) broken("the kept source does not build the module played");
    zef_song* opened = zef_song_open(state.module.data(), state.module.size(), nullptr, 0);
    if (opened == nullptr) {
        broken("the module built does not open");
    } else {
        zef_song_close(opened);
    }
    std::string framed;
    if (!song_of_framework_state(framework_state_of_song(state.source), framed) || framed != state.source) {
        broken("the framework's framing does not give the song back");
    }
    return true;
}

}  // namespace zef_plugin::fuzz
