// The options of play and render that choose what of the song is heard:
// --mute, --solo and --rows, with one set of checks and messages.
#pragma once

#include <cstddef>
#include <vector>

#include "tool/commands.h"
#include "zef/zef.h"

namespace zef::tool {

struct SongChoice {
    std::vector<int> mute;
    std::vector<int> solo;
    int first_row = 0;
    int end_row = -1;  // -1: to the end of the song
};

// When args[i] is --mute, --solo or --rows, takes it and its value into
// `choice` (i moves past the value): 0, or the exit status after a usage
// error. -1 when args[i] is none of them.
int parse_song_option(const Arguments& args, size_t& i, SongChoice& choice, const char* usage);

// Checks the choice against `song` (channels that exist, solos that are
// generators, rows inside the song, and with `need_rows` at least one row)
// and applies its mutes and solos to it; `end_row` becomes the end of the
// rows chosen. 0, or the exit status after the usage error.
int apply_song_choice(zef_song* song, const SongChoice& choice, bool need_rows, const char* usage, int& end_row);

}  // namespace zef::tool
