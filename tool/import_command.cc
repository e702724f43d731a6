// zef import: a MIDI file to song source; and the MIDI output of zef render.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/output_file.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// Converts between MIDI files and songs: run_import makes song source from a MIDI file, and
// write_midi_export writes a song that has already been read as MIDI. An import first goes through
// parse_arguments, which refuses malformed options, then checks the output against both inputs
// before it reads them and calls zef_import_midi_as. In both directions the library returns a
// buffer that is copied or written and then given to zef_free, and its error text is reported
// against the input's name.
constexpr const char* USAGE =
    "zef import FILE.mid [-o SONG.zefs] [--template SONG.zefs] [--map TRACK=CHANNEL,...] [--rows-per-beat N] [--quiet]";

// An empty string or a 0 means that the option was not given. `rows_per_beat` is passed on as 0 in
// that case, which the option itself does not accept.
struct ImportArguments {
    std::string input;
    std::string output;
    std::string template_path;
    std::string map;  // TRACK=CHANNEL,...
    int rows_per_beat = 0;
    bool quiet = false;
    bool help = false;
};

// TRACK=CHANNEL,... with channel names of letters, digits and _.
bool valid_map(const std::string& text) {
    size_t start = 0;
    // `start` may equal the size, so an empty text or a trailing comma still yields an item, an
    // empty one, and is refused: "1=bass," is read as "1=bass" and "".
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t equals = item.find('=');
        // Both sides of the equals sign must have something in them. What the track part says is
        // not looked at here, so "x=bass" passes this check.
        if (equals == std::string::npos || equals == 0 || equals + 1 == item.size()) return false;
        const std::string channel = item.substr(equals + 1);
        for (size_t k = 0; k < channel.size(); ++k) {
            const char c = channel[k];
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            // A digit may not come first: "b2" passes and "2b" does not. A second equals sign, as
            // in "1=a=b", ends up in the channel name and is refused here as well.
            if (!letter && !(k > 0 && c >= '0' && c <= '9')) return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// Returns an exit status when the arguments are refused and nothing when the import can go on. A
// request for help is no status: it sets `help`, and the caller prints the text.
std::optional<int> parse_arguments(const Arguments& args, ImportArguments& parsed) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves `i` onto the value so that the loop does not read it as an argument of its own.
        // `arg` is a reference to the option's element and still names the option afterwards.
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--quiet" || arg == "-q") {
            parsed.quiet = true;
        } else if (arg == "-o" || arg == "--template" || arg == "--map" || arg == "--rows-per-beat") {
            const std::string* v = value();
            if (v == nullptr || v->empty()) return usage_error("option '" + arg + "' needs a value", USAGE);
            if (arg == "-o") {
                // Only -o is refused a second time; for the other options the last value given
                // counts.
                if (!parsed.output.empty()) return usage_error("-o is given twice", USAGE);
                parsed.output = *v;
            } else if (arg == "--template") {
                parsed.template_path = *v;
            } else if (arg == "--map") {
                parsed.map = *v;
                if (!valid_map(*v)) {
                    return usage_error("'--map' takes TRACK=CHANNEL,... with channel names of letters, digits and _",
                                       USAGE);
                }
            } else {
                const auto rows = parse_number(*v, 1, ZEF_IMPORT_MAX_ROWS_PER_BEAT);
                if (!rows) {
                    return usage_error("'--rows-per-beat' takes a number from 1 to " +
                                           std::to_string(ZEF_IMPORT_MAX_ROWS_PER_BEAT),
                                       USAGE);
                }
                parsed.rows_per_beat = static_cast<int>(*rows);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has no second character, so it gets past this test and is taken as the
            // input's name.
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (parsed.input.empty() && !arg.empty()) {
            parsed.input = arg;
        } else {
            return usage_error("unexpected argument '" + arg + "'", USAGE);
        }
    }
    if (!parsed.help && parsed.input.empty()) return usage_error("no input file given", USAGE);
    return std::nullopt;
}

}  // namespace

int run_import(const Arguments& args) {
    ImportArguments parsed;
    if (const std::optional<int> status = parse_arguments(args, parsed)) return *status;
    if (parsed.help) return print_text(help_text("import"));
    // Filled in before the check below, because a derived name can clash with the input or the
    // template just as a given one can.
    if (parsed.output.empty()) parsed.output = with_extension(parsed.input, ".zefs");
    for (const std::string* in : {&parsed.input, &parsed.template_path}) {
        if (!in->empty() && (*in == parsed.output || same_file(*in, parsed.output))) {
            return usage_error("the output '" + parsed.output + "' is an input; give another '-o'", USAGE);
        }
    }

    std::string io_error;
    int status = EXIT_IO;
    // A MIDI file is read with the song source reader's bound (64 MiB), so
    // that a device that never ends is refused.
    const auto bytes = read_source_file(parsed.input, io_error, status);
    if (!bytes) return file_error(parsed.input, io_error, status);
    std::string template_text;
    if (!parsed.template_path.empty()) {
        const auto text = read_source_file(parsed.template_path, io_error, status);
        if (!text) return file_error(parsed.template_path, io_error, status);
        template_text.assign(text->begin(), text->end());
        // Refused because a length of 0 is also what the library is given when there is no
        // template, and the option would then pass without effect.
        if (template_text.empty()) return file_error(parsed.template_path, "the template is empty", EXIT_USAGE);
    }
    char error[1024] = "";
    char* report = nullptr;
    char* source = zef_import_midi_as(bytes->data(), bytes->size(), template_text.data(), template_text.size(),
                                      parsed.rows_per_beat, parsed.map.empty() ? nullptr : parsed.map.c_str(),
                                      file_stem(parsed.input).c_str(), parsed.input.c_str(), &report, error,
                                      sizeof error);
    if (source == nullptr) return file_error(parsed.input, error, EXIT_USAGE);
    const std::string text = source;
    const std::string said = report == nullptr ? std::string() : std::string(report);
    zef_free(source);
    zef_free(report);
    // The report is printed only after the source has been written, so a failed write is not
    // followed by an account of an import.
    if (const int written = write_output(parsed.output, text.data(), text.size()); written != EXIT_OK) return written;
    if (!parsed.quiet) std::fputs(said.c_str(), stderr);
    return EXIT_OK;
}

int write_midi_export(const std::string& input, const SongInput& song, const std::string& output) {
    if (input == output || same_file(input, output)) {
        return usage_error("the output '" + output + "' is the module itself; give another '-o'", nullptr);
    }
    // The song line names the tempo track; a module has no name.
    const std::string song_name = song.title.empty() ? file_stem(input) : song.title;
    std::string names;
    for (const std::string& name : song.channel_names) names += name + "\n";
    char error[1024] = "";
    size_t size = 0;
    int out_of_range = 0;
    // The names go in one to a line; a song without any passes null instead of an empty text.
    void* bytes = zef_export_midi(song.module.data(), song.module.size(), song.channel_names.empty() ? nullptr : names.c_str(),
                                  song_name.c_str(), &size, &out_of_range, error, sizeof error);
    if (bytes == nullptr) return file_error(input, error, EXIT_USAGE);
    const int written = write_output(output, bytes, size);
    // Released before the status is looked at, so that a failed write frees the buffer too.
    zef_free(bytes);
    if (written != EXIT_OK) return written;
    // Notes left out do not make the export fail: they are counted on standard error and the
    // status stays EXIT_OK.
    if (out_of_range > 0) {
        std::fprintf(stderr, "zef: %s: note: %d notes above MIDI key 127 are left out\n", input.c_str(), out_of_range);
    }
    return EXIT_OK;
}

}  // namespace zef::tool
