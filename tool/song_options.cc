// --mute, --solo and --rows of play and render.
#include "tool/song_options.h"

#include <string>

#include "tool/cli.h"

namespace zef::tool {

// A return of -1 leaves `i` and `choice` untouched, so the caller can offer the same argument to
// another parser. Otherwise a value that was taken leaves `i` on the value itself, and the
// increment of the caller's loop steps past it.
int parse_song_option(const Arguments& args, size_t& i, SongChoice& choice, const char* usage) {
    const std::string& arg = args[i];
    if (arg != "--mute" && arg != "--solo" && arg != "--rows") return -1;
    if (i + 1 >= args.size()) return usage_error("option '" + arg + "' needs a value", usage);
    const std::string& value = args[++i];
    if (arg == "--rows") {
        if (!parse_rows(value, choice.first_row, choice.end_row)) {
            return usage_error("'--rows' takes A:B with 0 <= A <= B", usage);
        }
        return EXIT_OK;
    }
    // The conditional yields a reference to one of the two lists, so parse_channels fills `choice`
    // directly.
    if (!parse_channels(value, arg == "--mute" ? choice.mute : choice.solo)) {
        return usage_error("'" + arg + "' takes channel numbers separated by commas, e.g. 1,4", usage);
    }
    return EXIT_OK;
}

int parse_threads_option(const Arguments& args, size_t& i, int& threads, const char* usage) {
    if (args[i] != "--threads") return -1;
    if (i + 1 >= args.size()) return usage_error("option '--threads' needs a value", usage);
    const auto n = parse_number(args[++i], 1, ZEF_MAX_THREADS);
    if (!n) return usage_error("'--threads' takes a number from 1 to " + std::to_string(ZEF_MAX_THREADS), usage);
    // Written only after the range check, so a refused value leaves the caller's `threads` as it
    // was.
    threads = static_cast<int>(*n);
    return EXIT_OK;
}

// Every check comes before the first mute or solo is set, so a refused choice leaves the song's
// channels unchanged. `end_row` may already be written by then and counts only when the result is
// EXIT_OK.
int apply_song_choice(zef_song* song, const SongChoice& choice, bool need_rows, const char* usage, int& end_row) {
    const int channels = zef_song_channels(song);
    for (const std::vector<int>* list : {&choice.mute, &choice.solo}) {
        for (int ch : *list) {
            if (ch >= channels) {
                return usage_error("channel " + std::to_string(ch) + " does not exist: the module has " +
                                       std::to_string(channels) + " channels (0 to " + std::to_string(channels - 1) +
                                       ")",
                                   usage);
            }
        }
    }
    for (int ch : choice.solo) {
        // The loop above has already shown that `ch` exists, so the kind can be asked for and
        // quoted in the message.
        if (zef_song_channel_is_generator(song, ch) != 1) {
            return usage_error("channel " + std::to_string(ch) + " is a " + zef_song_channel_kind(song, ch) +
                                   ": '--solo' takes generator channels (drum, mono or poly synths); to silence "
                                   "an effect's sends use '--mute'",
                               usage);
        }
    }
    const int rows = zef_song_rows(song);
    // A negative end stands for the whole song: with 64 rows, the default 0:-1 becomes 0:64. The
    // end is exclusive, so row 63 is the last one.
    end_row = choice.end_row < 0 ? rows : choice.end_row;
    // Equal bounds pass here: 64:64 in a song of 64 rows is inside it but empty, which the
    // `need_rows` test below decides on.
    if (end_row > rows || choice.first_row > end_row) {
        // With no rows the range would read "0 to -1", so it is left out.
        const std::string which = rows > 0 ? " rows (0 to " + std::to_string(rows - 1) + ")" : " rows";
        return usage_error("'--rows " + std::to_string(choice.first_row) + ":" + std::to_string(end_row) +
                               "' is outside the song, which has " + std::to_string(rows) + which,
                           usage);
    }
    if (need_rows && choice.first_row == end_row) {
        return usage_error(rows == 0 ? "the song has no rows" : "'--rows' gives no rows", usage);
    }
    for (int ch : choice.mute) zef_song_set_muted(song, ch, 1);
    for (int ch : choice.solo) zef_song_set_soloed(song, ch, 1);
    return EXIT_OK;
}

}  // namespace zef::tool
