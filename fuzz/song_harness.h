// What the song-source fuzzer asks of every input, shared with the corpus
// replay test.
#pragma once

#include <algorithm>
#include <string_view>

#include "format/module_format.h"
#include "format/module_layout.h"
#include "format/module_writer.h"
#include "language/song_decompiler.h"
#include "language/song_source.h"

namespace zef::fuzz {

// Calls `broken(what)` for a broken promise; true when the source compiled.
template <typename Broken>
bool exercise_source(std::string_view source, Broken&& broken) {
    const CompiledSong song = compile_song(source);
    if (!song.ok()) {
        if (!song.image.empty()) broken("an image beside errors");
        if (song.errors.size() > MAX_SOURCE_ERRORS) broken("more errors than the compiler reports");
        // Lines and columns count from 1; a column may stand one past the
        // end of its line (a missing value at the end).
        const int lines = 1 + static_cast<int>(std::count(source.begin(), source.end(), '\n'));
        for (const SourceError& error : song.errors) {
            if (error.message.empty()) broken("an error without a message");
            if (error.line < 1 || error.line > lines) broken("an error on a line the source does not have");
            if (error.column < 1) broken("an error before the first column");
            (void)format_source_error("fuzz.zefs", error);
        }
        return false;
    }
    ModuleLayout layout;
    LoadError error;
    if (!parse_module(song.image, layout, error)) {
        broken("the loader refuses what the compiler built");
        return true;
    }
    const std::vector<uint8_t> rewritten = write_module(describe_module(layout));
    if (rewritten != song.image) broken("the module does not write back to the compiled bytes");
    const CompiledSong rebuilt = compile_song(decompile_module(describe_module(layout), "fuzz"));
    if (!rebuilt.ok()) broken("the decompiled source does not build");
    if (rebuilt.image != song.image) broken("the decompiled source builds other bytes");
    return true;
}

}  // namespace zef::fuzz
