// zef size: what each part of a module takes, raw and compressed, with hints
// where the format allows a smaller module with the same sound.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef ZEF_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef ZEF_HAVE_LZMA
#include <lzma.h>
#endif

#include "host/output_file.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/help.h"
#include "tool/song_input.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// Reports what the parts of a module cost, raw and compressed, as text or JSON, and can write a
// trimmed module. measure() compresses the whole module, then the module without one part at a
// time, and keeps the figures in a Report. With '--against' an older song is measured in the same
// way and the two reports are matched part by part. The budget and growth figures come from
// Sizes::best(). The text is gathered in full and printed last, after the optional shrink, so the
// exit status can reflect the budget and the shrink together.
constexpr const char* USAGE =
    "zef size SONG [--json] [--budget BYTES] [--against OLD] [--shrink -o OUT] (see --help)";

// An empty string means the option was not given; parse_options refuses empty values for
// '--against' and '-o' to keep that meaning clear.
struct SizeOptions {
    std::string song;
    std::string against;
    std::string output;
    // -1 means no budget. 0 is a real budget, which is why later tests ask for ">= 0".
    long long budget = -1;
    bool json = false;
    bool shrink = false;
};

// Compressed sizes at each library's strongest setting; -1 when the
// library is not built in.
long long zlib_size(const uint8_t* data, size_t size) {
#ifdef ZEF_HAVE_ZLIB
    // compressBound gives the worst case for this input size, so the buffer cannot be too small.
    // `out_size` goes in as the buffer's capacity and comes back as the compressed length.
    uLongf out_size = compressBound(static_cast<uLong>(size));
    std::vector<Bytef> out(out_size);
    if (compress2(out.data(), &out_size, data, static_cast<uLong>(size), Z_BEST_COMPRESSION) != Z_OK) return -1;
    return static_cast<long long>(out_size);
#else
    (void)data;
    (void)size;
    return -1;
#endif
}

long long xz_size(const uint8_t* data, size_t size) {
#ifdef ZEF_HAVE_LZMA
    // Sized for the worst case, as with zlib. `position` starts at 0 and ends as the number of
    // bytes written, which includes the xz container's headers and its CRC64 check.
    std::vector<uint8_t> out(lzma_stream_buffer_bound(size));
    size_t position = 0;
    if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr, data, size, out.data(), &position,
                                out.size()) != LZMA_OK) {
        return -1;
    }
    return static_cast<long long>(position);
#else
    (void)data;
    (void)size;
    return -1;
#endif
}

struct Sizes {
    long long raw = 0;
    long long zlib = -1;
    long long xz = -1;
    // The best compressed figure there is, or the raw size without a library.
    long long best() const {
        // A fixed order of preference, not a comparison: xz when there is a figure, then zlib,
        // then raw. With raw 900, zlib 400 and xz -1 the result is 400.
        if (xz >= 0) return xz;
        if (zlib >= 0) return zlib;
        return raw;
    }
};

Sizes sizes_of(const std::vector<uint8_t>& bytes) {
    return {static_cast<long long>(bytes.size()), zlib_size(bytes.data(), bytes.size()),
            xz_size(bytes.data(), bytes.size())};
}

// A part's compressed cost is not stored; it is the report's total minus `without`, worked out
// where it is needed.
struct PartFigures {
    zef_module_part part;
    std::string label;
    Sizes without;  // the module with this part's bytes left out
};

struct Report {
    Sizes total;
    std::vector<PartFigures> parts;
};

// A final newline does not add an empty line, but an empty line in the middle is kept: "a\n\nb"
// gives "a", "" and "b". Keeping it matters for channel names, which are found by their position.
// An empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Compresses the module once per part and once more as a whole, with each library in the build, so
// the time grows with the number of parts as well as with the size. `path` serves the error
// message alone.
int measure(const SongInput& input, Report& report, const std::string& path) {
    char error[512] = "";
    // The first call has no buffer and asks for the count; the second fills an array of that size.
    // A negative count is an error with its text in `error`.
    const int count = zef_module_parts(input.module.data(), input.module.size(), nullptr, 0, error, sizeof error);
    if (count < 0) return file_error(path, error, EXIT_USAGE);
    std::vector<zef_module_part> parts(static_cast<size_t>(count));
    zef_module_parts(input.module.data(), input.module.size(), parts.data(), count, error, sizeof error);
    const std::vector<std::string> names = lines_of(input.names);
    report.total = sizes_of(input.module);
    for (const zef_module_part& part : parts) {
        PartFigures figures{part, part.name, {}};
        if (part.channel >= 0 && std::strcmp(part.name, "channel") == 0) {
            // Line N of the names belongs to channel N, and the last line is not used as a channel
            // name. With 4 lines, channels 0 to 2 are named, since 2 + 1 < 4 holds and 3 + 1 < 4
            // does not.
            const bool named = input.source && static_cast<size_t>(part.channel) + 1 < names.size();
            figures.label = "channel " + std::to_string(part.channel) +
                            (named ? " " + names[static_cast<size_t>(part.channel)] : std::string());
        }
        // What a part costs compressed is what leaving its bytes out saves.
        std::vector<uint8_t> rest;
        rest.reserve(input.module.size());
        // Joins the bytes before the part to the bytes after it. For a part at offset 100 of size
        // 50 in a module of 400 bytes, that is bytes 0 to 99 and 150 to 399, 350 in total. The
        // part must lie within the module for these iterators to be valid.
        rest.insert(rest.end(), input.module.begin(), input.module.begin() + part.offset);
        rest.insert(rest.end(), input.module.begin() + part.offset + part.size, input.module.end());
        figures.without = sizes_of(rest);
        report.parts.push_back(figures);
    }
    return EXIT_OK;
}

std::string figure(long long value) { return value < 0 ? std::string("-") : std::to_string(value); }
// null rather than "-", so that the value stays valid JSON when a library is not built in.
std::string json_figure(long long value) { return value < 0 ? std::string("null") : std::to_string(value); }

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up compare as large values in the tests below instead of
    // as negative ones.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int parse_options(const Arguments& args, SizeOptions& options, bool& help) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](const char* name) -> const std::string* {
            // Prints nothing itself: the callers give the same message for a missing value and a
            // bad one.
            if (i + 1 >= args.size()) return nullptr;
            (void)name;
            return &args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return EXIT_OK;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--shrink") {
            options.shrink = true;
        } else if (arg == "--budget") {
            const std::string* text = value("--budget");
            // A missing value and text that is not a number in range both end up as an empty
            // optional, so one test covers them.
            const auto number = text ? parse_number(*text, 0, 1L << 40) : std::nullopt;
            if (!number) return usage_error("'--budget' takes a number of bytes", USAGE);
            options.budget = *number;
        } else if (arg == "--against") {
            const std::string* text = value("--against");
            if (text == nullptr || text->empty()) return usage_error("'--against' takes a song", USAGE);
            options.against = *text;
        } else if (arg == "-o") {
            const std::string* text = value("-o");
            if (text == nullptr || text->empty()) return usage_error("'-o' takes a file name", USAGE);
            options.output = *text;
        } else if (arg.starts_with("-")) {
            // A lone "-" is refused here as well, so the song has to be given by name.
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (!options.song.empty()) {
            return usage_error("more than one song given ('" + options.song + "', '" + arg + "')", USAGE);
        } else {
            options.song = arg;
        }
    }
    if (options.song.empty()) return usage_error("no song given", USAGE);
    // '-o' and '--shrink' are tied in both directions, and this is tested after the loop so that
    // either may come first.
    if (options.shrink && options.output.empty()) return usage_error("'--shrink' writes to the file that -o names", USAGE);
    if (!options.shrink && !options.output.empty()) return usage_error("'-o' goes with '--shrink'", USAGE);
    return EXIT_OK;
}

// The trimmed module, kept only when both render to the same samples.
int shrink(const SongInput& input, const SizeOptions& options, std::string& message) {
    char error[512] = "";
    size_t trimmed_size = 0;
    // The result belongs to the caller. It is copied into `bytes` and released at once, so that
    // the returns below need no cleanup for it.
    void* trimmed = zef_module_trim(input.module.data(), input.module.size(), &trimmed_size, error, sizeof error);
    if (trimmed == nullptr) return file_error(options.song, error, EXIT_USAGE);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(trimmed), static_cast<uint8_t*>(trimmed) + trimmed_size);
    zef_free(trimmed);
    // Starts as "differs", so the trimmed module counts as equal only if the comparison says so.
    int differs = 1;
    char* report = zef_diff(input.module.data(), input.module.size(), nullptr, bytes.data(), bytes.size(), nullptr, 0,
                            &differs, error, sizeof error);
    if (report == nullptr) return file_error(options.song, error, EXIT_USAGE);
    zef_free(report);
    // This is not printed here: the message goes back to run_size, which adds it to the report,
    // and the status marks the promise as not kept.
    if (differs != 0) {
        message = "--shrink: the trimmed module renders differently; nothing written\n";
        return EXIT_IO;
    }
    // Tested before the output is opened, so the input song is not replaced by its trimmed module.
    if (same_file(options.song, options.output)) {
        return file_error(options.output, "is the input; give another output", EXIT_USAGE);
    }
    OutputFile out;
    // Stops at the first step that fails, so the commit is reached only after the bytes were
    // written in full.
    if (!out.open(options.output) || !out.write(bytes.data(), bytes.size()) || !out.commit()) {
        return file_error(options.output, out.error(), EXIT_IO);
    }
    message = "--shrink: wrote " + options.output + ", " + std::to_string(bytes.size()) + " bytes (" +
              std::to_string(static_cast<long long>(input.module.size()) - static_cast<long long>(bytes.size())) +
              " fewer), every sample of its render the same\n";
    return EXIT_OK;
}

}  // namespace

// Exit status: 0, 1 when the compressed size is over --budget (or --shrink
// could not keep its promise), 2 for an error.
int run_size(const Arguments& args) {
    SizeOptions options;
    bool help = false;
    if (const int status = parse_options(args, options, help); status != EXIT_OK) return status;
    if (help) return print_text(help_text("size"));

    SongInput input;
    if (const int status = read_song_input(options.song, input); status != EXIT_OK) return status;
    Report report;
    // Takes a module or a song source alike, since measure() works on the module bytes that
    // read_song_input supplied.
    if (const int status = measure(input, report, options.song); status != EXIT_OK) return status;
    SongInput old_input;
    Report old_report;
    const bool against = !options.against.empty();
    if (against) {
        if (const int status = read_song_input(options.against, old_input); status != EXIT_OK) return status;
        if (const int status = measure(old_input, old_report, options.against); status != EXIT_OK) return status;
    }
    char error[512] = "";
    char* hints_text = zef_size_hints(input.module.data(), input.module.size(), input.names.c_str(), error, sizeof error);
    // A null result becomes an empty list, so failing to get hints does not stop the report. The
    // lines are copies, which allows the buffer to be released right after.
    const std::vector<std::string> hints = lines_of(hints_text == nullptr ? std::string() : std::string(hints_text));
    zef_free(hints_text);

    // Growth by channel against the older version: its compressed cost.
    struct Growth {
        std::string label;
        long long bytes;
    };
    std::vector<Growth> growth;
    if (against) {
        for (const PartFigures& part : report.parts) {
            // Stays 0 for a part the older song does not have, so the whole cost of a new part
            // counts as growth.
            long long old_cost = 0;
            for (const PartFigures& old_part : old_report.parts) {
                // Parts are matched by channel and name together, not by position, so a part that
                // moved within the module is still compared with its older self.
                if (old_part.part.channel == part.part.channel && std::strcmp(old_part.part.name, part.part.name) == 0) {
                    old_cost = old_report.total.best() - old_part.without.best();
                }
            }
            // For a total of 5000 bytes and 4200 without the part, the cost is 800. If it was 700
            // in the older song, the growth is +100. Parts whose cost did not change are left out
            // of the list.
            const long long cost = report.total.best() - part.without.best();
            if (cost != old_cost) growth.push_back({part.label, cost - old_cost});
        }
        // Largest growth first; parts that shrank have negative values and come last.
        std::sort(growth.begin(), growth.end(), [](const Growth& x, const Growth& y) { return x.bytes > y.bytes; });
    }

    // Compares the compressed size, not the raw one, unless no library is built in. Exactly
    // meeting the budget is within it.
    const bool over = options.budget >= 0 && report.total.best() > options.budget;
    std::string text;
    if (options.json) {
        text += "{\n  \"song\": " + json_string(options.song) + ",\n";
        text += "  \"bytes\": " + std::to_string(report.total.raw) + ", \"zlib\": " + json_figure(report.total.zlib) +
                ", \"xz\": " + json_figure(report.total.xz) + ",\n  \"parts\": [";
        // The comma goes before each entry except the first, which avoids a trailing comma that
        // JSON does not allow. The hints and growth lists do the same.
        for (size_t i = 0; i < report.parts.size(); ++i) {
            const PartFigures& p = report.parts[i];
            text += std::string(i == 0 ? "" : ",") + "\n    {\"name\": " + json_string(p.label) +
                    ", \"channel\": " + std::to_string(p.part.channel) + ", \"offset\": " +
                    std::to_string(p.part.offset) + ", \"bytes\": " + std::to_string(p.part.size) +
                    ", \"rows\": " + std::to_string(p.part.rows) + ", \"columns\": " + std::to_string(p.part.columns) +
                    ", \"zlib\": " + (report.total.zlib < 0 ? "null" : std::to_string(report.total.zlib - p.without.zlib)) +
                    ", \"xz\": " + (report.total.xz < 0 ? "null" : std::to_string(report.total.xz - p.without.xz)) + "}";
        }
        text += "\n  ],\n  \"hints\": [";
        for (size_t i = 0; i < hints.size(); ++i) text += std::string(i == 0 ? "" : ", ") + json_string(hints[i]);
        text += "]";
        if (options.budget >= 0) {
            text += ",\n  \"budget\": " + std::to_string(options.budget) + ", \"over_budget\": " + (over ? "true" : "false");
        }
        if (against) {
            text += ",\n  \"growth\": [";
            for (size_t i = 0; i < growth.size(); ++i) {
                text += std::string(i == 0 ? "" : ", ") + "{\"name\": " + json_string(growth[i].label) +
                        ", \"bytes\": " + std::to_string(growth[i].bytes) + "}";
            }
            text += "]";
        }
        text += "\n}\n";
    } else {
        char line[256];
        std::snprintf(line, sizeof line, "%s: %lld bytes, zlib -9 %s, xz -9e %s\n\n", options.song.c_str(),
                      report.total.raw, figure(report.total.zlib).c_str(), figure(report.total.xz).c_str());
        text += line;
        std::snprintf(line, sizeof line, "  %-28s %10s %10s %8s %8s  %s\n", "part", "offset", "bytes", "zlib", "xz",
                      "rows x columns");
        text += line;
        for (const PartFigures& p : report.parts) {
            // Blank for a part without rows, so the last column does not show "0 x 0".
            const std::string shape =
                p.part.rows > 0 ? std::to_string(p.part.rows) + " x " + std::to_string(p.part.columns) : "";
            // The label is cut to 28 characters, the width of its column, so that a long channel
            // name does not push the figures out of line.
            std::snprintf(line, sizeof line, "  %-28s %10lld %10lld %8s %8s  %s\n", p.label.substr(0, 28).c_str(),
                          p.part.offset, p.part.size,
                          figure(report.total.zlib < 0 ? -1 : report.total.zlib - p.without.zlib).c_str(),
                          figure(report.total.xz < 0 ? -1 : report.total.xz - p.without.xz).c_str(), shape.c_str());
            text += line;
        }
        text += "\n  (zlib and xz: what leaving the part out saves of the compressed module)\n";
        if (!hints.empty()) {
            text += "\nhints (* applied by --shrink after a render shows the same samples):\n";
            for (const std::string& hint : hints) text += "  " + hint + "\n";
        }
        if (against) {
            text += "\nsince " + options.against + ": " + std::to_string(report.total.best() - old_report.total.best()) +
                    " bytes compressed\n";
            // The text report stops after eight entries, which are the largest because the list is
            // sorted; the JSON report has the full list.
            for (size_t i = 0; i < growth.size() && i < 8; ++i) {
                text += "  " + growth[i].label + ": " + (growth[i].bytes > 0 ? "+" : "") +
                        std::to_string(growth[i].bytes) + "\n";
            }
        }
        if (options.budget >= 0) {
            text += "\nbudget " + std::to_string(options.budget) + " bytes: " +
                    (over ? "over by " + std::to_string(report.total.best() - options.budget)
                          : "within, " + std::to_string(options.budget - report.total.best()) + " to spare") +
                    "\n";
        }
    }
    // Being over budget gives status 1 but is no error: the report is still printed, and a
    // requested shrink still runs.
    int status = over ? EXIT_IO : EXIT_OK;
    if (options.shrink) {
        std::string message;
        const int shrink_status = shrink(input, options, message);
        // An error of this kind ends the command before the report is printed. With another
        // failure the report still comes out, and its status replaces the one from the budget.
        if (shrink_status == EXIT_USAGE) return shrink_status;
        // Left out with '--json', since a line after the closing brace would break the document;
        // the exit status then tells how the shrink went.
        if (!options.json) text += "\n" + message;
        if (shrink_status != EXIT_OK) status = shrink_status;
    }
    // Failing to print the report counts as an error and outranks the budget and shrink status.
    if (print_text(text.c_str()) != EXIT_OK) return EXIT_USAGE;
    return status;
}

}  // namespace zef::tool
