// The names that song sources use for channel types, pattern columns, named
// values and notes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device_kind.h"

namespace zef {

// A parameter column leaves its value alone with 255 and takes 0 .. 254; a
// note column changes nothing with 0 and takes 1 .. 255 (255 is the release).
enum class ColumnKind { PARAMETER, NOTE };

struct ColumnInfo {
    std::string name;
    ColumnKind kind = ColumnKind::PARAMETER;
    std::span<const ValueName> value_names;  // symbolic values, if any
};

inline constexpr uint8_t NO_NOTE_BYTE = 0;
inline constexpr uint8_t RELEASE_BYTE = 255;

// The byte that leaves a column of this kind as it was.
inline uint8_t empty_cell(ColumnKind kind) { return kind == ColumnKind::NOTE ? NO_NOTE_BYTE : NO_CHANGE; }

// The channel type named "drum-synth", "master-track", ...: the types that a
// valid module can hold (0 .. 9, 15, 16).
std::optional<uint8_t> channel_type_from_name(std::string_view name);

// The columns of a channel of `type` in image order: row_width(type, voices)
// entries (for a master track: volume, rows_per_beat, bpm). Empty for a type
// without a block.
std::vector<ColumnInfo> channel_columns(uint8_t type, int voices);

// True for the types whose voices byte gives their number of note columns.
bool voices_are_note_columns(uint8_t type);
// The voices= that a channel line of `type` leaves out: 1 for the types
// whose voices are note columns, 0 for the others.
inline int default_voices(uint8_t type) { return voices_are_note_columns(type) ? 1 : 0; }
// The largest voices= of a channel of `type`.
int max_voices(uint8_t type);

// A short word for naming channels of a type: "drum", "poly", "reverb", ...
const char* channel_type_word(uint8_t type);

// "C-4", "F#3", "Db2" (any letter case; "C4" too) as the note byte
// octave * 16 + semitone (1 .. 12). Octaves 0 .. 15.
std::optional<uint8_t> parse_note_name(std::string_view text);

// Semitones above C-0 of a named note byte, or nothing for bytes whose low
// nibble is 0 or 13 .. 15 (and for 0 and 255).
std::optional<int> note_semitones(uint8_t note);
// The note byte of a count of semitones above C-0, if within C-0 .. B-15.
std::optional<uint8_t> note_from_semitones(int semitones);

// "C-4", "F#3" for a named note byte; empty for bytes without a name.
std::string note_name(uint8_t note);

// The value of a ramp from `from` at row `first` to `to` at row `last` in
// `row`: from + (to - from) x (row - first) / (last - first), rounded half
// away from zero, in integers (so the first and last rows are exact).
inline int64_t ramp_value(int64_t from, int64_t to, int64_t first, int64_t last, int64_t row) {
    const int64_t denominator = last - first;
    const int64_t numerator = from * denominator + (to - from) * (row - first);
    return numerator >= 0 ? (2 * numerator + denominator) / (2 * denominator)
                          : -((2 * -numerator + denominator) / (2 * denominator));
}

}  // namespace zef
