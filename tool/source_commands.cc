// zef build and zef decompile: song source to module and back.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/output_file.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

constexpr const char* BUILD_USAGE = "zef build SONG [-o MODULE]";
constexpr const char* DECOMPILE_USAGE = "zef decompile MODULE [-o SONG]";

// An empty string means "not given" for both names, which is why parse_arguments refuses an empty
// file name instead of storing it.
struct FileArguments {
    std::string input;
    std::string output;
    bool help = false;
};

// INPUT [-o OUTPUT] in any order; returns an exit status for a usage error.
std::optional<int> parse_arguments(const Arguments& args, const char* usage, FileArguments& parsed) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after the help flag, so a bad argument later on the line is still a
            // usage error.
            parsed.help = true;
        } else if (arg == "-o") {
            if (i + 1 >= args.size()) return usage_error("-o needs a file name", usage);
            if (!parsed.output.empty()) return usage_error("-o is given twice", usage);
            parsed.output = args[++i];
            if (parsed.output.empty()) return usage_error("-o needs a file name", usage);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'", usage);
        } else if (parsed.input.empty() && !arg.empty()) {
            // A lone "-" also lands here, because the option test above needs at least two
            // characters.
            parsed.input = arg;
        } else {
            return usage_error("unexpected argument '" + arg + "'", usage);
        }
    }
    // Tested before the missing input, so that help can be asked for without naming a file.
    if (parsed.help) return std::nullopt;
    if (parsed.input.empty()) return usage_error("no input file given", usage);
    return std::nullopt;
}

}  // namespace

int run_build(const Arguments& args) {
    FileArguments files;
    // The test is whether a status is present, not whether it is nonzero; nullopt means that
    // parsing succeeded and the command goes on.
    if (const std::optional<int> status = parse_arguments(args, BUILD_USAGE, files)) return *status;
    if (files.help) {
        return print_text(help_text("build"));
    }
    // The default name is derived from the input, so it has to be settled before the checks below
    // compare the two.
    if (files.output.empty()) files.output = with_extension(files.input, ".zef");
    // Must come before any writing, which would otherwise replace the source with its own module.
    // The plain comparison catches identical names, and same_file is asked about names that are
    // spelled differently.
    if (files.output == files.input || same_file(files.input, files.output)) {
        return usage_error("the output '" + files.output + "' is the song source itself; give another '-o'",
                           BUILD_USAGE);
    }
    if (files.output == "-") {
        if (const int status = refuse_output_into(files.input, "song source", BUILD_USAGE); status != EXIT_OK) {
            return status;
        }
    }

    SongInput song;
    // Calls compile_source and not read_song, so the input is compiled as source whatever its
    // extension. On errors the command returns before write_output.
    if (const int status = compile_source(files.input, song); status != EXIT_OK) return status;
    return write_output(files.output, song.module.data(), song.module.size());
}

// Follows the same steps as run_build up to the reading, then turns the module into text and
// compiles that text again. The output is written only when the recompiled bytes equal the input,
// so a mismatch leaves no file from this run.
int run_decompile(const Arguments& args) {
    FileArguments files;
    if (const std::optional<int> status = parse_arguments(args, DECOMPILE_USAGE, files)) return *status;
    if (files.help) {
        return print_text(help_text("decompile"));
    }
    if (files.output.empty()) files.output = with_extension(files.input, ".zefs");
    if (files.output == files.input || same_file(files.input, files.output)) {
        return usage_error("the output '" + files.output + "' is the module itself; give another '-o'",
                           DECOMPILE_USAGE);
    }
    if (files.output == "-") {
        if (const int status = refuse_output_into(files.input, "module", DECOMPILE_USAGE); status != EXIT_OK) {
            return status;
        }
    }

    std::string io_error;
    int read_status = EXIT_IO;
    const auto image = read_module_file(files.input, io_error, read_status);
    if (!image) return file_error(files.input, io_error, read_status);
    char error[1024] = "";
    char* decompiled =
        zef_decompile(image->data(), image->size(), file_stem(files.input).c_str(), error, sizeof error);
    if (decompiled == nullptr) return file_error(files.input, error, EXIT_USAGE);
    // The copy lets the library's buffer be freed at once, while the text is still needed for the
    // recompile and the final write.
    const std::string text = decompiled;
    zef_free(decompiled);

    // The source must rebuild the module exactly; check before writing it.
    void* rebuilt = nullptr;
    size_t rebuilt_size = 0;
    // The order of the tests matters: memcmp runs only once the compile has succeeded and the
    // sizes agree, so it never reads past either buffer. No error buffer is passed, because a
    // failed compile is reported below as a mismatch.
    const bool same = zef_compile(text.data(), text.size(), &rebuilt, &rebuilt_size, nullptr, 0) == 0 &&
                      rebuilt_size == image->size() && std::memcmp(rebuilt, image->data(), rebuilt_size) == 0;
    // Freed before the result is looked at, so both ways out of the function release it.
    zef_free(rebuilt);
    if (!same) {
        return file_error(files.input, "internal error: the decompiled source does not rebuild this module",
                          EXIT_USAGE);
    }
    return write_output(files.output, text.data(), text.size());
}

}  // namespace zef::tool
