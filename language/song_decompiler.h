// Writes any valid module as song source that compiles back to it.
#pragma once

#include <string>
#include <string_view>

#include "format/module_writer.h"

namespace zef {

// Canonical source for `module` (a description of a valid module, as
// describe_module gives it): every channel's pattern as one track of rows,
// no phrases. compile_song of the text gives write_module(module) back, byte
// for byte. `song_name` goes into the song line.
std::string decompile_module(const ModuleDescription& module, std::string_view song_name);

}  // namespace zef
