// Column names of every channel type: the master track's here, the
// devices' from their kinds.
#include "language/song_columns.h"

#include <iterator>

#include "format/module_format.h"

namespace zef {

namespace {

// Maps channel types and note bytes to the words of song text and back. Everything but the master
// track is looked up among the device kinds, so a kind's own fields decide its columns, voices
// limit and word. The note functions meet at a count of semitones above C-0: parsing and
// note_from_semitones turn it into a byte, while note_semitones and note_name start from the byte.
constexpr ColumnName MASTER_TRACK_NAMES[] = {{0, "volume"}, {1, "rows_per_beat"}, {2, "bpm"}};
static_assert(std::size(MASTER_TRACK_NAMES) == MASTER_TRACK_COLUMNS);

// Semitone of C, D, ... B above the C of the same octave.
constexpr int LETTER_SEMITONES[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
constexpr const char* SEMITONE_NAMES[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
constexpr int HIGHEST_OCTAVE = 15;
constexpr int SEMITONE_LIMIT = (HIGHEST_OCTAVE + 1) * 12;  // C-0 .. B-15

}  // namespace

std::optional<uint8_t> channel_type_from_name(std::string_view name) {
    if (name == channel_type_name(CHANNEL_MASTER_TRACK)) return CHANNEL_MASTER_TRACK;
    for (const DeviceKind* kind : device_kinds()) {
        if (name == kind->name) return kind->type;
    }
    return std::nullopt;
}

std::vector<ColumnInfo> channel_columns(uint8_t type, int voices) {
    std::vector<ColumnInfo> columns;
    if (type == CHANNEL_MASTER_TRACK) {
        for (const ColumnName& column : MASTER_TRACK_NAMES) columns.push_back({column.name, ColumnKind::PARAMETER, {}});
        return columns;
    }
    const DeviceKind* kind = find_device_kind(type);
    if (kind == nullptr) return columns;
    for (const ColumnName& column : kind->params) {
        columns.push_back({column.name, ColumnKind::PARAMETER, column.value_names});
    }
    // A kind's one note column is "note"; columns per voice, or several, are
    // "note1", "note2", ...
    const int notes = kind->reads_voices ? voices * kind->note_columns : kind->note_columns;
    // A kind that reads voices numbers its columns even at one voice: voices=1 with one note
    // column gives "note1", not "note".
    const bool numbered = kind->reads_voices || notes > 1;
    for (int c = 0; c < notes; ++c) {
        columns.push_back({numbered ? "note" + std::to_string(c + 1) : std::string("note"), ColumnKind::NOTE, {}});
    }
    return columns;
}

bool voices_are_note_columns(uint8_t type) {
    const DeviceKind* kind = find_device_kind(type);
    return kind != nullptr && kind->reads_voices && kind->note_columns > 0;
}

int max_voices(uint8_t type) {
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? 255 : kind->max_voices;
}

const char* channel_type_word(uint8_t type) {
    if (type == CHANNEL_MASTER_TRACK) return "master";
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? "channel" : kind->word;
}

std::optional<uint8_t> parse_note_name(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    const char letter = static_cast<char>(text[0] | 0x20);  // lower case
    if (letter < 'a' || letter > 'g') return std::nullopt;
    int semitone = LETTER_SEMITONES[letter - 'a'];
    size_t at = 1;
    if (text[at] == '-') {
        ++at;
    } else if (text[at] == '#') {
        ++semitone;
        ++at;
    } else if (text[at] == 'b' && text.size() > 2) {
        --semitone;
        ++at;
    }
    const std::string_view octave_text = text.substr(at);
    if (octave_text.empty() || octave_text.size() > 2) return std::nullopt;
    int octave = 0;
    for (char c : octave_text) {
        if (c < '0' || c > '9') return std::nullopt;
        octave = octave * 10 + (c - '0');
    }
    if (octave > HIGHEST_OCTAVE) return std::nullopt;
    // An accidental can leave the octave, so the range is checked on the sum: "Cb4" is 48 - 1 =
    // 47, which is B-3, while "Cb0" gives -1 and "B#15" gives 192, both refused.
    return note_from_semitones(octave * 12 + semitone);
}

std::optional<int> note_semitones(uint8_t note) {
    const int semitone = note & 15;
    if (semitone < 1 || semitone > 12) return std::nullopt;
    return (note >> 4) * 12 + semitone - 1;
}

std::optional<uint8_t> note_from_semitones(int semitones) {
    if (semitones < 0 || semitones >= SEMITONE_LIMIT) return std::nullopt;
    // The low nibble starts at 1, which keeps C-0 apart from the empty byte 0. C-4 is 48
    // semitones, so 4 * 16 + 0 + 1 = 65; the highest, B-15, is 252.
    return static_cast<uint8_t>((semitones / 12) * 16 + semitones % 12 + 1);
}

// Names use sharps only, so a flat does not come back as written: "Db2" parses to 34, and 34 is
// named "C#2".
std::string note_name(uint8_t note) {
    const std::optional<int> semitones = note_semitones(note);
    if (!semitones) return {};
    return SEMITONE_NAMES[*semitones % 12] + std::to_string(*semitones / 12);
}

}  // namespace zef
