// zef diff: what changed between two versions of a song, in the song and in
// the sound.
#include <cstdio>
#include <string>
#include <vector>

#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef diff A B [--json] [--song-only] (see --help)";

struct DiffOptions {
    std::string a;
    std::string b;
    bool json = false;
    bool song_only = false;
};

int parse_options(const Arguments& args, DiffOptions& options, bool& help) {
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            help = true;
            return EXIT_OK;
        }
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--song-only") {
            options.song_only = true;
        } else if (arg.starts_with("-") && arg != "-") {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return usage_error("give two songs to compare", USAGE);
    options.a = files[0];
    options.b = files[1];
    return EXIT_OK;
}

}  // namespace

// Exit status as cmp and diff give it: 0 the renders are identical, 1 they
// differ, 2 an error (an unreadable file too: the answer is unknown).
int run_diff(const Arguments& args) {
    DiffOptions options;
    bool help = false;
    if (const int status = parse_options(args, options, help); status != EXIT_OK) return status;
    if (help) return print_text(help_text("diff"));

    SongInput a;
    SongInput b;
    if (read_song_input(options.a, a) != EXIT_OK) return EXIT_USAGE;
    if (read_song_input(options.b, b) != EXIT_OK) return EXIT_USAGE;

    const int flags = (options.json ? ZEF_DIFF_JSON : 0) | (options.song_only ? ZEF_DIFF_NO_SOUND : 0);
    int differs = 1;
    char error[512] = "";
    char* report = zef_diff(a.module.data(), a.module.size(), a.source ? a.names.c_str() : nullptr, b.module.data(),
                            b.module.size(), b.source ? b.names.c_str() : nullptr, flags, &differs, error,
                            sizeof error);
    if (report == nullptr) return usage_error(error, nullptr);
    std::string text;
    if (!options.json) text = "--- " + options.a + "\n+++ " + options.b + "\n";
    text += report;
    zef_free(report);
    if (!options.json && a.source && b.source && a.module == b.module) {
        text += "(the two sources compile to the same module)\n";
    }
    if (print_text(text.c_str()) != EXIT_OK) return EXIT_USAGE;
    return differs == 0 ? EXIT_OK : EXIT_IO;
}

}  // namespace zef::tool
