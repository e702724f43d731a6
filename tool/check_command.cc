// zef check: validates a module file, or compiles a song source.
#include <cstdio>

#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"

namespace zef::tool {

// Runs one module file or song source through read_valid_song and prints "PATH: ok" when that
// succeeds; a failure on the way returns its own exit status instead.
int run_check(const Arguments& args) {
    constexpr const char* USAGE = "zef check MODULE";
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        return print_text(help_text("check"));
    }
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') return usage_error("check takes one module file", USAGE);
    const std::string& path = args[0];
    // Checked before reading: with standard output redirected into the input file, the ok line
    // itself would land in it.
    if (const int status = refuse_output_into(path, nullptr, USAGE); status != EXIT_OK) return status;
    SongInput song;
    if (const int status = read_valid_song(path, song); status != EXIT_OK) return status;
    std::printf("%s: ok\n", path.c_str());
    return EXIT_OK;
}

}  // namespace zef::tool
