// zef info: tempo, length, channels, processing order, routes and master track.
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

// Prints a report on one module or song source, as text or as JSON: run_info reads the file
// through read_song, lets the library build the report and prints it.
constexpr const char* USAGE = "zef info MODULE [--json]";  // MODULE: a module or a song source

}  // namespace

int run_info(const Arguments& args) {
    std::string path;
    bool json = false;
    // Arguments are taken in order, so --help answers at once unless something before it was
    // refused.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            return print_text(help_text("info"));
        }
        if (arg == "--json") {
            json = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage_error("info takes one module file", USAGE);
        }
    }
    if (path.empty()) return usage_error("no module given", USAGE);
    if (const int status = refuse_output_into(path, nullptr, USAGE); status != EXIT_OK) return status;
    SongInput song;
    if (const int status = read_song(path, song); status != EXIT_OK) return status;
    char error[1024] = "";
    // Both calls take the same arguments and return a string for zef_free, so one null check and
    // one release serve either form.
    char* report = json ? zef_info_json(song.module.data(), song.module.size(), path.c_str(), error, sizeof error)
                        : zef_info_text(song.module.data(), song.module.size(), path.c_str(), error, sizeof error);
    if (report == nullptr) return file_error(path, error, EXIT_USAGE);
    // The status is kept so that the report is released even when printing fails.
    const int status = print_text(report);
    zef_free(report);
    return status;
}

}  // namespace zef::tool
