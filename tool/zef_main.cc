// zef: render, inspect, check and build modules for the synthesizer.
#include <cstdio>
#include <cstring>
#include <new>

#include "host/output_file.h"
#include "tool/cli.h"
#include "tool/commands.h"

namespace {

constexpr const char* HELP =
    "usage: zef COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  render MODULE [options]     render a module to WAV (zef render --help)\n"
    "  info MODULE [--json]        tempo, duration, channels, order, routes, master track\n"
    "  graph MODULE [-o FILE]      the channel graph as Graphviz DOT (or .svg/.png via dot)\n"
    "  check MODULE                validate a module: prints 'MODULE: ok'\n"
    "  build SONG -o MODULE        compile a song source into a module\n"
    "  decompile MODULE -o SONG    write a module as song source\n"
    "\n"
    "Options:\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
    "Exit status: 0 success, 1 input/output failure, 2 usage error or invalid input.\n";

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
};

}  // namespace

namespace {

int run(int argc, char** argv) {
    using namespace zef::tool;
    if (argc < 2) return usage_error("no command given", "zef COMMAND [ARGUMENTS] (see zef --help)");
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (name == "--version") {
        std::printf("zef %s\n", ZEF_VERSION);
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
