// A song as the commands that compare and measure take it: a module file,
// or a song source compiled in memory, with the source's channel names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zef::tool {

struct SongInput {
    std::vector<uint8_t> module;
    std::string names;   // zef_source_names of a source: one channel a line, the song's name last; empty for a module
    bool source = false;
};

// Reads `path` (a .zefs file is compiled): 0, or the exit status after the
// error lines on standard error (EXIT_IO unreadable, EXIT_USAGE invalid).
int read_song_input(const std::string& path, SongInput& input);

}  // namespace zef::tool
