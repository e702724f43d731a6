// zef graph: the channel graph as Graphviz DOT, or drawn by Graphviz's dot.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/output_file.h"
#include "song/module_format.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/module_report.h"

extern char** environ;

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef graph MODULE [-o FILE]";

constexpr const char* HELP =
    "usage: zef graph MODULE [-o FILE]\n"
    "\n"
    "Writes the channel graph of MODULE in Graphviz DOT: one node per channel, labelled\n"
    "with its number, its type and its step in the processing order ('not rendered'\n"
    "for the last entry of the order), and one edge per route, labelled with its amount\n"
    "(0..255, 255 = gain 1). A dashed red edge is a send that is not heard: its source\n"
    "never renders, or it goes into a channel that has already rendered when its source\n"
    "renders.\n"
    "\n"
    "Options:\n"
    "  -o FILE   FILE.dot or FILE.gv: DOT text (also the default, on standard output,\n"
    "            and for '-o -'). FILE.svg, FILE.png or FILE.pdf: drawn by Graphviz's\n"
    "            'dot' program, which must be installed (it is looked up on PATH).\n"
    "\n"
    "Exit status: 0 success, 1 input/output failure (also 'dot' missing or failing),\n"
    "2 usage error or invalid module.\n";

std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Text for inside a DOT double-quoted string: quotes and backslashes
// escaped, control characters dropped.
std::string dot_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c >= 0x20) out += static_cast<char>(c);
    }
    return out;
}

const char* fill_colour(uint8_t type) {
    if (type == CHANNEL_MASTER_TRACK) return "#e0e0e0";
    if (is_generator(type)) return "#ffd8a8";
    return "#c5dcf5";
}

std::string extension_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

// Runs `dot -T<format> -o <temporary>` with the DOT text on its standard
// input (an argument vector, no shell), then renames the temporary over
// `path`. Returns the exit status.
int draw_with_dot(const std::string& dot_text, const std::string& format_name, const std::string& path,
                  const std::string& module) {
    // dot writes the output's temporary file (removed by a signal like any
    // other), or a device such as /dev/null directly.
    OutputFile out;
    if (!out.open(path) || !out.finish()) return file_error(module, out.error(), EXIT_IO);
    std::string temporary = out.temporary_path().empty() ? path : out.temporary_path();

    int input[2];
    if (::pipe(input) != 0) {
        out.abandon();
        return file_error(module, std::string("cannot run 'dot': ") + std::strerror(errno), EXIT_IO);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[0]);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    const std::string type_option = "-T" + format_name;
    std::string program = "dot";
    std::string output_option = "-o";
    char* argv[] = {program.data(), const_cast<char*>(type_option.c_str()), output_option.data(), temporary.data(),
                    nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "dot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        out.abandon();
        return file_error(module,
                          std::string("cannot run Graphviz's 'dot' to draw ") + path + ": " + std::strerror(spawned) +
                              " (install Graphviz, or write DOT text with -o FILE.dot)",
                          EXIT_IO);
    }
    // dot may stop reading early when it fails; its exit status tells.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < dot_text.size()) {
        const ssize_t n = ::write(input[1], dot_text.data() + written, dot_text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(input[1]);
    std::signal(SIGPIPE, previous);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || written < dot_text.size()) {
        out.abandon();
        const std::string how = WIFEXITED(status) ? format("exit status %d", WEXITSTATUS(status))
                                                  : std::string("it was stopped by a signal");
        const std::string hint = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (dot not found)" : "";
        return file_error(module, "Graphviz's 'dot' failed to draw " + path + ": " + how + hint, EXIT_IO);
    }
    if (!out.publish()) return file_error(module, out.error(), EXIT_IO);
    return EXIT_OK;
}

}  // namespace

std::string graph_dot(const ModuleLayout& layout, const std::string& name) {
    std::string out = "digraph zef {\n";
    out += "  graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12, labelloc=t, label=\"" +
           dot_escape(name + format(": %d channels, %zu routes; 'step' is the place in the processing order",
                                    layout.channel_count, layout.routes.size())) +
           "\"];\n";
    out += "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\", fontsize=10];\n";
    out += "  edge [fontname=\"Helvetica\", fontsize=9];\n";
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        const uint8_t type = layout.types[ch];
        const std::string steps = order_steps(layout, ch);
        // Two lines: DOT reads \n inside a label as a line break.
        std::string attributes = format("label=\"%d: %s\\n", ch, channel_type_name(type)) + steps +
                                 "\", fillcolor=\"" + fill_colour(type) + "\"";
        if (steps == "not rendered" && has_device(type)) attributes += ", style=\"rounded,filled,dashed\"";
        out += format("  c%d [", ch) + attributes + "];\n";
    }
    for (const Route& route : layout.routes) {
        out += format("  c%d -> c%d [label=\"%d\"", route.source, route.destination, route.amount);
        if (!route_is_heard(layout, route.source, route.destination)) {
            out += ", style=dashed, color=\"#cc0000\", fontcolor=\"#cc0000\", tooltip=\"not heard\"";
        }
        out += "];\n";
    }
    out += "}\n";
    return out;
}

int run_graph(const Arguments& args) {
    std::string path;
    std::string output;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(HELP, stdout);
            return EXIT_OK;
        }
        if (arg == "-o") {
            if (i + 1 >= args.size()) return usage_error("option '-o' needs a value", USAGE);
            output = args[++i];
            if (output.empty()) return usage_error("option '-o' needs a file name", USAGE);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage_error("graph takes one module file", USAGE);
        }
    }
    if (path.empty()) return usage_error("no module given", USAGE);
    const std::string ext = output.empty() || output == "-" ? std::string("dot") : extension_of(output);
    const bool drawn = ext == "svg" || ext == "png" || ext == "pdf";
    if (!drawn && ext != "dot" && ext != "gv") {
        return usage_error("cannot tell the format of '" + output + "': name it .dot, .gv, .svg, .png or .pdf", USAGE);
    }

    if (!output.empty() && output != "-" && same_file(path, output)) {
        return usage_error("the output '" + output + "' is the module itself; give another '-o'", USAGE);
    }

    std::vector<uint8_t> image;
    ModuleLayout layout;
    if (const int status = read_module_layout(path, image, layout); status != EXIT_OK) return status;
    const std::string text = graph_dot(layout, path);

    if (drawn) return draw_with_dot(text, ext, output, path);
    OutputFile out;
    if (!out.open(output.empty() ? std::string("-") : output)) return file_error(path, out.error(), EXIT_IO);
    out.write(text.data(), text.size());
    if (!out.commit()) return file_error(path, out.error(), EXIT_IO);
    return EXIT_OK;
}

}  // namespace zef::tool
