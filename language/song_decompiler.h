// Writes any valid module as song source that compiles back to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "format/module_writer.h"

namespace zef {

// Canonical source for `module` (a description of a valid module, as
// describe_module gives it): every channel's pattern as one track, its
// repeated blocks as phrases and its straight lines as ramps. compile_song of the text gives write_module(module) back, byte
// for byte. `song_name` goes into the song line.
std::string decompile_module(const ModuleDescription& module, std::string_view song_name);

// The same text in parts, as each channel is written, so that a caller can
// write it out as it comes. Besides the module, the decompiler holds one
// channel's pattern a few times over with tables of its rows (some tens of
// MB for the widest channel), and the phrases written so far.
void decompile_module(const ModuleDescription& module, std::string_view song_name,
                      const std::function<void(std::string_view)>& write);

}  // namespace zef
