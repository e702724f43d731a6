// The song language's arranger: lays tracks and phrases onto the channels,
// derives the processing order, and checks what keeps the result a valid
// module.
#pragma once

#include <optional>

#include "format/module_writer.h"
#include "language/diagnostics.h"
#include "language/source_tree.h"

namespace zef::source {

// The module of a parsed song, or none after reporting its problems.
std::optional<ModuleDescription> arrange_song(const SongSource& song, Diagnostics& diagnostics);

}  // namespace zef::source
