// zef: render, inspect, check and build modules for the synthesizer.
#include <cstdio>
#include <cstring>
#include <new>

#include "host/output_file.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "zef_build_info.h"

namespace {

struct Command {
    const char* name;
    int (*run)(const zef::tool::Arguments&);
};

constexpr Command COMMANDS[] = {
    {"render", zef::tool::run_render},
    {"info", zef::tool::run_info},
    {"graph", zef::tool::run_graph},
    {"check", zef::tool::run_check},
    {"build", zef::tool::run_build},
    {"decompile", zef::tool::run_decompile},
    {"play", zef::tool::run_play},
    {"watch", zef::tool::run_watch},
    {"diff", zef::tool::run_diff},
    {"size", zef::tool::run_size},
    {"import", zef::tool::run_import},
};

}  // namespace

namespace {

int run(int argc, char** argv) {
    using namespace zef::tool;
    if (argc < 2) return usage_error("no command given", "zef COMMAND [ARGUMENTS] (see zef --help)");
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        return zef::tool::print_text(zef::tool::help_text("zef"));
    }
    if (name == "--version") {
        std::printf("zef %s\ncommit: %s\nfeatures: %s\n", ZEF_BUILD_VERSION, ZEF_BUILD_COMMIT, ZEF_BUILD_FEATURES);
        return EXIT_OK;
    }
    for (const Command& command : COMMANDS) {
        if (name != command.name) continue;
        // A module may ask for more memory than the machine gives (255
        // channels of delay lines); that is a failure to report, not a crash.
        try {
            return command.run(Arguments(argv + 2, argv + argc));
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "zef: error: out of memory\n");
            return EXIT_IO;
        }
    }
    return usage_error("unknown command '" + name + "'", "zef COMMAND [ARGUMENTS] (see zef --help)");
}

}  // namespace

int main(int argc, char** argv) {
    zef::open_standard_descriptors();
    const int status = run(argc, argv);
    // What went to standard output counts only once it is written: a full
    // disk there is a failure of the command.
    const int error_number = zef::close_standard_output();
    if (error_number != 0 && status == zef::tool::EXIT_OK) return zef::tool::standard_output_error(error_number);
    return status;
}
