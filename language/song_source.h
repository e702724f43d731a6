// The song source compiler: readable song text to a module image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/module_writer.h"

namespace zef {

// One problem in a song source, at a 1-based line and column (bytes).
struct SourceError {
    int line = 0;
    int column = 0;
    std::string message;
};

struct CompiledSong {
    ModuleDescription module;
    std::vector<uint8_t> image;       // the module, empty when there are errors
    std::vector<SourceError> errors;  // in source order, at most MAX_SOURCE_ERRORS
    std::string song_name;                   // as the song line gives it
    std::vector<std::string> channel_names;  // by channel
    bool ok() const { return errors.empty(); }
};

// The longest source the compiler reads: it keeps byte offsets into the
// source in 32 bits. (`zef build` and the web page take at most 64 MiB, and
// the decompiler may write more for a module without repetition.)
inline constexpr size_t MAX_SONG_SOURCE_BYTES = 0xFFFFFFFF;

// Past this many problems the compiler stops reporting.
inline constexpr size_t MAX_SOURCE_ERRORS = 20;

// Compiles song text. A song that compiles gives an image that parse_module
// accepts.
CompiledSong compile_song(std::string_view source);

// "FILE:LINE:COLUMN: error: MESSAGE"
std::string format_source_error(std::string_view file, const SourceError& error);

}  // namespace zef
