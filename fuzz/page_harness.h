// What the web page does with the source of a share link, once it has
// inflated it (the page takes at most 64 MiB): the C interface's compile,
// names, open, row facts and decompile, and what each promises. Shared by
// the fuzz target and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "language/song_source.h"
#include "zef/zef.h"

namespace zef::fuzz {

// The source the bytes stand for: the bytes, or with a first byte of 0xFF
// the rest repeated to (second byte) x 544 KiB, so that the inputs reach
// the bound on a source's size and pass it (255 x 544 KiB is 135 MiB).
inline std::string page_source(const uint8_t* data, size_t size) {
    if (size < 3 || data[0] != 0xFF) return std::string(reinterpret_cast<const char*>(data), size);
    const std::string_view unit(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t target = size_t{data[1]} * 544 * 1024;
    std::string source;
    source.reserve(target + unit.size());
    while (source.size() < target) source += unit;
    return source;
}

// Calls `broken(what)` for a broken promise; true when the source compiled.
template <typename Broken>
bool exercise_page_source(const std::string& source, Broken&& broken) {
    std::vector<char> errors(4096, '\x7f');
    void* module = nullptr;
    size_t module_size = 0;
    const int count = zef_compile(source.data(), source.size(), &module, &module_size, errors.data(), errors.size());
    if (std::memchr(errors.data(), '\0', errors.size()) == nullptr) broken("the error text is not terminated");
    if (count != 0) {
        if (module != nullptr || module_size != 0) broken("a module beside errors");
        if (count < 0 || static_cast<size_t>(count) > MAX_SOURCE_ERRORS) broken("an error count out of range");
        if (errors[0] == '\0') broken("errors without a text");
        return false;
    }
    // The page asks the names of a source once it compiles.
    char* names = zef_source_names(source.data(), source.size());
    if (names == nullptr) broken("no names for a source that compiles");
    zef_free(names);
    char error[256];
    zef_song* song = zef_song_open(module, module_size, error, sizeof error);
    if (song == nullptr) {
        broken("the player refuses what the compiler built");
    } else {
        const int rows = zef_song_rows(song);
        std::vector<double> frames(static_cast<size_t>(rows) + 1);
        std::vector<unsigned char> rows_per_beat(static_cast<size_t>(rows) + 1);
        if (zef_song_row_facts(song, frames.data(), rows_per_beat.data()) != rows) broken("row facts of other rows");
        if (frames[rows] != static_cast<double>(zef_song_frames(song))) broken("row facts end elsewhere");
        zef_song_close(song);
    }
    char* text = zef_decompile(module, module_size, "link", error, sizeof error);
    if (text == nullptr) {
        broken("the decompiler refuses what the compiler built");
    } else {
        void* again = nullptr;
        size_t again_size = 0;
        if (zef_compile(text, std::strlen(text), &again, &again_size, errors.data(), errors.size()) != 0) {
            broken("the decompiled source does not build");
        } else if (again_size != module_size || std::memcmp(again, module, module_size) != 0) {
            broken("the decompiled source builds other bytes");
        }
        zef_free(again);
        zef_free(text);
    }
    zef_free(module);
    return true;
}

}  // namespace zef::fuzz
