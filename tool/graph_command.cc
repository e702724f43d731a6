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
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"
#include "zef/zef.h"

// Turns a module or a song source into DOT text, then writes that text out or has Graphviz's dot
// draw it. run_graph settles the options, the output format and a clash between input and output
// before it reads the song, so a mistake on the command line is told before any work is done. The
// text from zef_graph_dot_named takes one of two paths: through an OutputFile as it is, or through
// draw_with_dot for svg, png and pdf. The environment declared here is passed to the child, so dot
// runs with the caller's own.
extern char** environ;

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef graph MODULE [-o FILE]";

// What follows the last dot, in lower case. A dot in a folder's name does not count: in
// "out.d/graph" the dot is at 3 and the slash at 5, so the result is empty. "A.SVG" gives "svg".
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
    // An empty temporary path means that the output is written in place, so dot is given `path`
    // itself.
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
    // The child must not keep a copy of the write end: with one open, dot would never see the end
    // of its input.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    const std::string type_option = "-T" + format_name;
    std::string program = "dot";
    std::string output_option = "-o";
    char* argv[] = {program.data(), const_cast<char*>(type_option.c_str()), output_option.data(), temporary.data(),
                    nullptr};
    pid_t child = 0;
    // posix_spawnp returns the error number instead of setting errno, which is why the message
    // below is made from `spawned`.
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
    // The parent's read end is closed and SIGPIPE ignored, so when dot has gone, write fails with
    // EPIPE and the loop ends. A write may also take only part of the text; the next one starts
    // after it.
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
    // The write end is closed by now. Waiting with it open would hang, as dot reads to the end of
    // its input before it exits.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A text that was not written in full counts as a failure even with exit status 0, since the
    // picture would show only part of the graph.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || written < dot_text.size()) {
        out.abandon();
        const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                  : std::string("it was stopped by a signal");
        // A child that could not run its program may be reported as exit status 127 and not by
        // posix_spawnp itself.
        const std::string hint = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (dot not found)" : "";
        return file_error(module, "Graphviz's 'dot' failed to draw " + path + ": " + how + hint, EXIT_IO);
    }
    if (!out.publish()) return file_error(module, out.error(), EXIT_IO);
    return EXIT_OK;
}

}  // namespace

int run_graph(const Arguments& args) {
    std::string path;
    std::string output;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            return print_text(help_text("graph"));
        }
        if (arg == "-o") {
            if (i + 1 >= args.size()) return usage_error("option '-o' needs a value", USAGE);
            output = args[++i];
            // An empty name is refused because an empty `output` stands for standard output
            // further down.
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
    // Without a name to judge by, the format is DOT. "song.PNG" gives "png" and is drawn; "song"
    // gives an empty extension and is refused.
    const std::string ext = output.empty() || output == "-" ? std::string("dot") : extension_of(output);
    const bool drawn = ext == "svg" || ext == "png" || ext == "pdf";
    if (!drawn && ext != "dot" && ext != "gv") {
        return usage_error("cannot tell the format of '" + output + "': name it .dot, .gv, .svg, .png or .pdf", USAGE);
    }

    if (!output.empty() && output != "-" && same_file(path, output)) {
        return usage_error("the output '" + output + "' is the module itself; give another '-o'", USAGE);
    }

    if (output.empty() || output == "-") {
        if (const int status = refuse_output_into(path, nullptr, USAGE); status != EXIT_OK) return status;
    }
    // A song source's channels are named by their names in it.
    SongInput song;
    if (const int status = read_song(path, song); status != EXIT_OK) return status;
    std::string names;
    for (const std::string& name : song.channel_names) names += name + "\n";
    char error[1024] = "";
    char* dot = zef_graph_dot_named(song.module.data(), song.module.size(), path.c_str(),
                                    song.source ? names.c_str() : nullptr, error, sizeof error);
    if (dot == nullptr) return file_error(path, error, EXIT_USAGE);
    // Copied and released at once, so that the ways out below have nothing to free.
    const std::string text = dot;
    zef_free(dot);

    if (drawn) return draw_with_dot(text, ext, output, path);
    OutputFile out;
    if (!out.open(output.empty() ? std::string("-") : output)) return file_error(path, out.error(), EXIT_IO);
    out.write(text.data(), text.size());
    if (!out.commit()) return file_error(path, out.error(), EXIT_IO);
    return EXIT_OK;
}

}  // namespace zef::tool
