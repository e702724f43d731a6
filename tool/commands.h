// The subcommands of the zef tool. Each takes the arguments after its name
// and returns the exit status: 0 success, 1 input/output failure, 2 usage
// error or invalid module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/song_input.h"

namespace zef::tool {

using Arguments = std::vector<std::string>;

int run_render(const Arguments& args);
int run_check(const Arguments& args);
int run_info(const Arguments& args);
int run_graph(const Arguments& args);
int run_build(const Arguments& args);
int run_decompile(const Arguments& args);
int run_play(const Arguments& args);
int run_watch(const Arguments& args);
int run_diff(const Arguments& args);
int run_size(const Arguments& args);
int run_import(const Arguments& args);
// zef render with a .mid output: the song's notes as a MIDI file.
int write_midi_export(const std::string& input, const SongInput& song, const std::string& output);

}  // namespace zef::tool
