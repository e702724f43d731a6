// The song a plugin's state holds: source text, read from the bytes that a
// host restores or a file gives (a song source, or a module image, which is
// kept as its decompiled source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zef_plugin {

struct SongState {
    std::string source;          // what the state keeps
    std::vector<uint8_t> module; // what it builds
    std::string error;           // empty when the bytes are a song
    bool ok() const { return error.empty(); }
};

// `name` is the song's name in a decompiled source (a file's name without
// its folder and extension; "song" for bytes without one).
SongState read_song_state(const void* data, size_t size, const char* name);

// The name a song loaded from `path` has in its decompiled source.
std::string song_name_of_path(const std::string& path);

}  // namespace zef_plugin
