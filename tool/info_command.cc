// zef info: tempo, length, channels, processing order, routes and master track.
#include <cstdio>
#include <string>
#include <vector>

#include "report/module_report.h"
#include "tool/cli.h"
#include "tool/commands.h"

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef info MODULE [--json]";

constexpr const char* HELP =
    "usage: zef info MODULE [--json]\n"
    "\n"
    "Describes MODULE: its tempo, song rows and duration (with the master track's\n"
    "tempo changes applied), one line per channel (number, type, voices byte, pattern\n"
    "rows and generator window), the processing order, the routes with their amounts,\n"
    "and every change that the master track makes.\n"
    "\n"
    "A route marked 'not heard' adds nothing to the mix: its source never renders (it\n"
    "has no device, or stands only last in the order), or it sends into a channel that\n"
    "has already rendered when its source renders, so what it adds is cleared unheard.\n"
    "\n"
    "Options:\n"
    "  --json    the same as one JSON document on standard output, for scripts.\n"
    "\n"
    "Exit status: 0 success, 1 unreadable file, 2 usage error or invalid module.\n";

}  // namespace

int run_info(const Arguments& args) {
    std::string path;
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(HELP, stdout);
            return EXIT_OK;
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
    std::vector<uint8_t> image;
    ModuleLayout layout;
    if (const int status = read_module_layout(path, image, layout); status != EXIT_OK) return status;
    const std::string report = json ? info_json(layout, path) : info_text(layout, path);
    if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        return file_error("standard output", "cannot write", EXIT_IO);
    }
    return EXIT_OK;
}

}  // namespace zef::tool
