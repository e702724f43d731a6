// Reading a song from state bytes: a module image or a song source.
#include "plugin/song_state.h"

#include <cstring>
#include <zef/zef.h>

namespace zef_plugin {

namespace {

constexpr unsigned char MODULE_MAGIC[4] = {'Z', 'E', 'B', 0};
constexpr size_t ERROR_SIZE = 4096;

// The bytes of a zef_* result, freed.
std::string take(char* text) {
    std::string out = text == nullptr ? std::string() : std::string(text);
    zef_free(text);
    return out;
}

// Compiles `source` into state.module, or fills state.error.
void build(SongState& state) {
    void* module = nullptr;
    size_t module_size = 0;
    char errors[ERROR_SIZE] = {};
    const int count = zef_compile(state.source.data(), state.source.size(), &module, &module_size, errors,
                                  sizeof errors);
    if (count != 0) {
        state.error = errors[0] != '\0' ? errors : "the song source does not compile";
        while (!state.error.empty() && state.error.back() == '\n') state.error.pop_back();
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(module);
    state.module.assign(bytes, bytes + module_size);
    zef_free(module);
}

}  // namespace

SongState read_song_state(const void* data, size_t size, const char* name) {
    SongState state;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (size == 0 || data == nullptr) {
        state.error = "the state holds no song";
        return state;
    }
    if (size >= sizeof MODULE_MAGIC && std::memcmp(bytes, MODULE_MAGIC, sizeof MODULE_MAGIC) == 0) {
        char error[ERROR_SIZE] = {};
        char* source = zef_decompile(data, size, name, error, sizeof error);
        if (source == nullptr) {
            state.error = error;
            return state;
        }
        state.source = take(source);
        build(state);
        // The decompiler promises the same bytes back; a module that breaks
        // the promise would be kept as another song than the one loaded.
        if (state.ok() && (state.module.size() != size || std::memcmp(state.module.data(), data, size) != 0)) {
            state.error = "the module does not decompile to a source of the same bytes";
            state.module.clear();
        }
        if (!state.ok()) state.source.clear();
        return state;
    }
    // Source text is UTF-8: these bytes never occur in it, and the formats
    // that frame a state as text cannot carry them.
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == 0x00 || bytes[i] == 0xFE || bytes[i] == 0xFF) {
            state.error = "byte " + std::to_string(i) + ": not song source text (a zero, 0xFE or 0xFF byte)";
            return state;
        }
    }
    state.source.assign(reinterpret_cast<const char*>(bytes), size);
    build(state);
    if (!state.ok()) state.source.clear();
    return state;
}

std::string song_name_of_path(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name.empty() ? "song" : name;
}

}  // namespace zef_plugin
