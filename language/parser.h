// The song language's parser: statements into the parsed source.
#pragma once

#include <string_view>

#include "language/diagnostics.h"
#include "language/source_tree.h"

namespace zef::source {

// Parses `text` into `song`, reporting problems to `diagnostics`.
void parse_song(std::string_view text, SongSource& song, Diagnostics& diagnostics);

}  // namespace zef::source
