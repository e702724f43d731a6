// The song a command reads: a module file, or a song source (.zefs)
// compiled in memory, with the names the source gives its channels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zef::tool {

struct SongInput {
    std::vector<uint8_t> module;
    std::vector<std::string> channel_names;  // a source's, by channel; empty for a module file
    std::string title;                       // a source's song name
    std::string names;  // zef_source_names of a source: one channel a line, the song's name last; empty for a module
    bool source = false;
};

// `path` into `input`: a module file as read_module_file reads it (not
// validated), a song source compiled. 0, or the exit status after the
// error lines: the read error, or each compile error as
// "FILE:LINE:COLUMN: error: TEXT" with control bytes shown as \xNN.
int read_song(const std::string& path, SongInput& input);

// The song source at `path` (whatever its name) compiled, as read_song
// compiles a .zefs file.
int compile_source(const std::string& path, SongInput& input);

// A module file that the loader accepts, or a song source that compiles:
// 0, or the exit status after the one error line (EXIT_IO unreadable,
// EXIT_USAGE invalid) or the compile errors.
int read_valid_song(const std::string& path, SongInput& input);
// The same, by the name the commands that compare and measure call it.
inline int read_song_input(const std::string& path, SongInput& input) { return read_valid_song(path, input); }

// `text` with control bytes (and DEL) shown as \xNN, so that a message
// quoting a file's text cannot move the cursor or recolour the terminal.
std::string printable(const std::string& text);

}  // namespace zef::tool
