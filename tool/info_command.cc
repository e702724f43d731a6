// zef info: tempo, length, channels, processing order, routes and master track.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "report/module_report.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"

namespace zef::tool {

namespace {

// Prints a report on one module to standard output, as text or as JSON, after the arguments have
// been checked and the module has been loaded and validated.
constexpr const char* USAGE = "zef info MODULE [--json]";

}  // namespace

int run_info(const Arguments& args) {
    std::string path;
    bool json = false;
    // The order of options and file is free. The first argument that cannot be accepted ends the
    // run, and so does a help option, even when no module is given.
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
    // `layout` points into `image`, so the bytes must stay alive and unchanged until the report
    // has been made.
    std::vector<uint8_t> image;
    ModuleLayout layout;
    if (const int status = read_module_layout(path, image, layout); status != EXIT_OK) return status;
    const std::string report = json ? info_json(layout, path) : info_text(layout, path);
    // The flush makes a failure such as a full disk show here, while errno still tells the cause
    // and the exit status can still report it.
    if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0) return standard_output_error(errno);
    return EXIT_OK;
}

}  // namespace zef::tool
