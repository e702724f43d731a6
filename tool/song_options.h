// The options that play and render share: --mute, --solo and --rows, which
// choose what of the song is heard, and --threads, with one set of checks
// and messages.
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

// When args[i] is --threads, takes its value (1 to ZEF_MAX_THREADS) into
// `threads`: 0, or the exit status after a usage error; -1 when args[i] is
// not --threads.
int parse_threads_option(const Arguments& args, size_t& i, int& threads, const char* usage);

// Checks the choice against `song` (channels that exist, solos that are
// generators, rows inside the song, and with `need_rows` at least one row)
// and applies its mutes and solos to it; `end_row` becomes the end of the
// rows chosen. 0, or the exit status after the usage error.
int apply_song_choice(zef_song* song, const SongChoice& choice, bool need_rows, const char* usage, int& end_row);

}  // namespace zef::tool
