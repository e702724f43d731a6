// Reading the song of a command through the C interface.
#include "tool/song_input.h"

#include <cstdio>
#include <memory>

#include "tool/cli.h"
#include "zef/zef.h"

namespace zef::tool {

namespace {

// The compiler stops reporting after this many errors (zef_compile's bound).
constexpr int MAX_COMPILE_ERRORS = 20;

// Splits at each '\n' and keeps blank lines, but a trailing newline adds no empty last entry:
// "a\n\nb\n" gives "a", "", "b". Keeping the blanks matters to compile_source, where the position
// of a line is the channel number.
std::vector<std::string> lines_of(const char* text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '\n') {
            line += *c;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 is negative and would pass the < 0x20 test;
        // the cast leaves bytes from 0x80 up, and so UTF-8 text, unescaped.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

int read_song(const std::string& path, SongInput& input) {
    if (is_song_source(path)) return compile_source(path, input);
    std::string io_error;
    int status = EXIT_IO;
    // Clears whatever an earlier read left, so a reused `input` that now takes a module file has
    // no names or title from a previous source.
    input = SongInput{};
    auto bytes = read_module_file(path, io_error, status);
    if (!bytes) return file_error(path, io_error, status);
    input.module = std::move(*bytes);
    return EXIT_OK;
}

int compile_source(const std::string& path, SongInput& input) {
    std::string io_error;
    int status = EXIT_IO;
    input = SongInput{};
    const auto source = read_source_file(path, io_error, status);
    if (!source) return file_error(path, io_error, status);
    input.source = true;
    const char* text = reinterpret_cast<const char*>(source->data());
    void* module = nullptr;
    size_t module_size = 0;
    // Each error's quoted words are cut short, so this holds all of them.
    std::vector<char> errors(65536, '\0');
    // The result is the number of errors, 0 for success. The buffer starts zeroed, so lines_of
    // finds an end even when nothing is written to it.
    const int count = zef_compile(text, source->size(), &module, &module_size, errors.data(), errors.size());
    if (count != 0) {
        for (const std::string& line : lines_of(errors.data())) {
            std::fprintf(stderr, "%s\n", printable(path + ":" + line).c_str());
        }
        if (count >= MAX_COMPILE_ERRORS) std::fprintf(stderr, "zef: %s: stopped after %d errors\n", path.c_str(), count);
        return EXIT_USAGE;
    }
    // The module belongs to the library's allocator, so zef_free releases it, even if the copy
    // below throws.
    const std::unique_ptr<void, void (*)(void*)> owned(module, zef_free);
    input.module.assign(static_cast<const uint8_t*>(module), static_cast<const uint8_t*>(module) + module_size);
    // Names are optional: on null the song still loads, with its names and title left empty.
    if (char* names = zef_source_names(text, source->size())) {
        input.names = names;
        input.channel_names = lines_of(names);
        zef_free(names);
        if (!input.channel_names.empty()) {
            // The last line is the song's name. Taking it off leaves one entry per channel:
            // "Kick\nBass\nTune" gives channels 0 "Kick" and 1 "Bass", and the title "Tune".
            input.title = input.channel_names.back();
            input.channel_names.pop_back();
        }
    }
    return EXIT_OK;
}

int read_valid_song(const std::string& path, SongInput& input) {
    if (const int status = read_song(path, input); status != EXIT_OK) return status;
    char error[1024] = "";
    // Runs for a compiled source as well as for a module file, since both arrive here as module
    // bytes.
    if (zef_check(input.module.data(), input.module.size(), error, sizeof error) != 0) {
        return file_error(path, error, EXIT_USAGE);
    }
    return EXIT_OK;
}

}  // namespace zef::tool
