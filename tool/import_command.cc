// zef import: a MIDI file to song source; and the MIDI output of zef render.
#include <cstdio>
#include <string>
#include <string_view>

#include "format/module_layout.h"
#include "format/module_writer.h"
#include "host/output_file.h"
#include "language/song_source.h"
#include "midi/midi_export.h"
#include "midi/midi_import.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"

namespace zef::tool {

namespace {

constexpr const char* USAGE =
    "zef import FILE.mid [-o SONG.zefs] [--template SONG.zefs] [--map TRACK=CHANNEL,...] [--rows-per-beat N] [--quiet]";

struct ImportArguments {
    std::string input;
    std::string output;
    std::string template_path;
    midi::ImportOptions options;
    bool quiet = false;
    bool help = false;
};

bool parse_map(const std::string& text, midi::ImportOptions& options) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == item.size()) return false;
        const std::string channel = item.substr(equals + 1);
        for (size_t k = 0; k < channel.size(); ++k) {
            const char c = channel[k];
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            if (!letter && !(k > 0 && c >= '0' && c <= '9')) return false;
        }
        options.map.push_back({item.substr(0, equals), channel});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

std::optional<int> parse_arguments(const Arguments& args, ImportArguments& parsed) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--quiet" || arg == "-q") {
            parsed.quiet = true;
        } else if (arg == "-o" || arg == "--template" || arg == "--map" || arg == "--rows-per-beat") {
            const std::string* v = value();
            if (v == nullptr || v->empty()) return usage_error("option '" + arg + "' needs a value", USAGE);
            if (arg == "-o") {
                if (!parsed.output.empty()) return usage_error("-o is given twice", USAGE);
                parsed.output = *v;
            } else if (arg == "--template") {
                parsed.template_path = *v;
            } else if (arg == "--map") {
                if (!parse_map(*v, parsed.options)) {
                    return usage_error("'--map' takes TRACK=CHANNEL,... with channel names of letters, digits and _",
                                       USAGE);
                }
            } else {
                const auto rows = parse_number(*v, 1, midi::MAX_ROWS_PER_BEAT);
                if (!rows) {
                    return usage_error("'--rows-per-beat' takes a number from 1 to " +
                                           std::to_string(midi::MAX_ROWS_PER_BEAT),
                                       USAGE);
                }
                parsed.options.rows_per_beat = static_cast<int>(*rows);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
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

std::string file_stem(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

int write_output(const std::string& path, const void* bytes, size_t count) {
    OutputFile out;
    if (!out.open(path) || !out.write(bytes, count) || !out.commit()) {
        out.abandon();
        return file_error(path, out.error(), EXIT_IO);
    }
    return EXIT_OK;
}

}  // namespace

int run_import(const Arguments& args) {
    ImportArguments parsed;
    if (const std::optional<int> status = parse_arguments(args, parsed)) return *status;
    if (parsed.help) return print_text(help_text("import"));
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
        if (template_text.empty()) return file_error(parsed.template_path, "the template is empty", EXIT_USAGE);
    }
    parsed.options.song_name = file_stem(parsed.input);
    parsed.options.file_name = parsed.input;
    const midi::ImportResult result = midi::import_midi(*bytes, template_text, parsed.options);
    if (!result.ok) return file_error(parsed.input, result.error, EXIT_USAGE);
    if (const int written = write_output(parsed.output, result.source.data(), result.source.size());
        written != EXIT_OK) {
        return written;
    }
    if (!parsed.quiet) std::fputs(result.report.c_str(), stderr);
    return EXIT_OK;
}

int write_midi_export(const std::string& input, const std::vector<uint8_t>& image,
                      const std::vector<std::string>& channel_names, const std::string& output) {
    ModuleLayout layout;
    LoadError error;
    if (!parse_module(image, layout, error)) return file_error(input, describe(error), EXIT_USAGE);
    if (input == output || same_file(input, output)) {
        return usage_error("the output '" + output + "' is the module itself; give another '-o'", nullptr);
    }
    // The song line names the tempo track; a module has no name.
    std::string song_name = file_stem(input);
    if (input.ends_with(".zefs")) {
        std::string io_error;
        int status = EXIT_IO;
        if (const auto text = read_source_file(input, io_error, status)) {
            const CompiledSong song = compile_song(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
            if (song.ok() && !song.song_name.empty()) song_name = song.song_name;
        }
    }
    midi::ExportSummary summary;
    const std::vector<uint8_t> bytes = midi::export_midi(describe_module(layout), channel_names, song_name, &summary);
    if (const int written = write_output(output, bytes.data(), bytes.size()); written != EXIT_OK) return written;
    if (summary.out_of_range > 0) {
        std::fprintf(stderr, "zef: %s: note: %d notes above MIDI key 127 are left out\n", input.c_str(),
                     summary.out_of_range);
    }
    return EXIT_OK;
}

}  // namespace zef::tool
