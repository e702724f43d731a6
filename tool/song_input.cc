// Module files and song sources, read for zef diff and zef size.
#include "tool/song_input.h"

#include <cstdio>
#include <memory>

#include "tool/cli.h"
#include "zef/zef.h"

namespace zef::tool {

int read_song_input(const std::string& path, SongInput& input) {
    std::string io_error;
    int status = EXIT_IO;
    input.source = path.ends_with(".zefs");
    if (!input.source) {
        auto bytes = read_module_file(path, io_error, status);
        if (!bytes) return file_error(path, io_error, status);
        input.module = std::move(*bytes);
        char error[512];
        zef_module_part header;
        if (zef_module_parts(input.module.data(), input.module.size(), &header, 1, error, sizeof error) < 0) {
            return file_error(path, error, EXIT_USAGE);
        }
        return EXIT_OK;
    }
    const auto source = read_source_file(path, io_error, status);
    if (!source) return file_error(path, io_error, status);
    const char* text = reinterpret_cast<const char*>(source->data());
    void* module = nullptr;
    size_t module_size = 0;
    std::vector<char> errors(16384, '\0');
    if (zef_compile(text, source->size(), &module, &module_size, errors.data(), errors.size()) != 0) {
        std::string lines(errors.data());
        size_t start = 0;
        while (start < lines.size()) {
            size_t end = lines.find('\n', start);
            if (end == std::string::npos) end = lines.size();
            if (end > start) std::fprintf(stderr, "%s:%s\n", path.c_str(), lines.substr(start, end - start).c_str());
            start = end + 1;
        }
        return EXIT_USAGE;
    }
    const auto* bytes = static_cast<const uint8_t*>(module);
    input.module.assign(bytes, bytes + module_size);
    zef_free(module);
    char* names = zef_source_names(text, source->size());
    if (names != nullptr) {
        input.names = names;
        zef_free(names);
    }
    return EXIT_OK;
}

}  // namespace zef::tool
