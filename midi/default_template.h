// The song that 'zef import' fills when no template is given.
#pragma once

namespace zef::midi {

// A song source with a patch for every kind of part (General MIDI drum
// groups, bass, lead, chords) and a master chain. Its drum tracks' hits set
// the level of a full-velocity hit.
extern const char* const DEFAULT_TEMPLATE;

}  // namespace zef::midi
