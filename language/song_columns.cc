// Column names of every channel type, as the device tables give them.
#include "language/song_columns.h"

#include "format/module_format.h"

namespace zef {

namespace {

constexpr ValueName WAVEFORMS[] = {
    {"sine", 0}, {"square", 1}, {"saw", 2}, {"noise", 3}, {"triangle", 4}, {"silence", 5},
};

// Filter outputs 0 .. 4; 5 (the filter's spare output) has no name.
constexpr ValueName FILTER_MODES[] = {
    {"bypass", 0}, {"low-pass", 1}, {"high-pass", 2}, {"band-pass", 3}, {"notch", 4},
};

constexpr ValueName COMBINE_MODES[] = {
    {"replace", 0}, {"add", 1}, {"subtract", 2}, {"reverse-subtract", 3}, {"multiply", 4},
};

struct NamedColumn {
    const char* name;
    std::span<const ValueName> value_names;
};

constexpr std::span<const ValueName> NONE;

constexpr NamedColumn MASTER_TRACK_COLUMNS[] = {{"volume", NONE}, {"rows_per_beat", NONE}, {"bpm", NONE}};

constexpr NamedColumn DRUM_SYNTH_COLUMNS[] = {
    {"tone_sweep_pitch", NONE}, {"tone_pitch", NONE},        {"tone_sweep_time", NONE},
    {"tone_sweep_shape", NONE}, {"tone_decay_time", NONE},   {"tone_decay_shape", NONE},
    {"blend_pitch", NONE},      {"blend_mix", NONE},         {"blend_sweep_time", NONE},
    {"blend_sweep_shape", NONE}, {"blend_decay_time", NONE}, {"blend_decay_shape", NONE},
    {"noise_decay_time", NONE}, {"noise_decay_shape", NONE}, {"tone_trigger", NONE},
    {"blend_trigger", NONE},    {"noise_trigger", NONE},
};

constexpr NamedColumn CLIPPER_COLUMNS[] = {{"drive", NONE}, {"clip_level", NONE}};

// Column 10, the note, is added by channel_columns.
constexpr NamedColumn MONO_SYNTH_COLUMNS[] = {
    {"wave1", WAVEFORMS},          {"wave2", WAVEFORMS}, {"volume1", NONE},   {"volume2", NONE},
    {"detune", NONE},              {"filter_mode", FILTER_MODES}, {"cutoff", NONE}, {"resonance", NONE},
    {"sweep_time", NONE},          {"sweep_depth", NONE},
};

constexpr NamedColumn RESONANT_FILTER_COLUMNS[] = {{"mode", FILTER_MODES}, {"cutoff", NONE}, {"resonance", NONE}};

// Columns 6 and 7 are stored by the device and read by nothing.
constexpr NamedColumn STEREO_DELAY_COLUMNS[] = {
    {"dry_left", NONE},     {"dry_right", NONE},    {"wet_left", NONE},      {"wet_right", NONE},
    {"length_left", NONE},  {"length_right", NONE}, {"spare6", NONE},        {"spare7", NONE},
    {"feedback_left", NONE}, {"feedback_right", NONE},
};

constexpr NamedColumn COMPRESSOR_COLUMNS[] = {{"threshold", NONE}, {"ratio", NONE}, {"gain", NONE}};

// Note columns 17 + c are added by channel_columns.
constexpr NamedColumn POLY_SYNTH_COLUMNS[] = {
    {"pitch", NONE},      {"wave1", WAVEFORMS}, {"wave2", WAVEFORMS},       {"volume1", NONE},
    {"volume2", NONE},    {"detune", NONE},     {"attack", NONE},           {"decay", NONE},
    {"sustain", NONE},    {"hold", NONE},       {"release", NONE},          {"filter_mode", FILTER_MODES},
    {"cutoff", NONE},     {"resonance", NONE},  {"sweep_time", NONE},       {"sweep_shape", NONE},
    {"sweep_depth", NONE},
};

constexpr NamedColumn MODULATED_DELAY_COLUMNS[] = {{"rate", NONE}, {"depth", NONE}, {"combine_mode", COMBINE_MODES}};

constexpr NamedColumn EQUALIZER_COLUMNS[] = {
    {"low_gain", NONE},      {"mid_gain", NONE},  {"high_gain", NONE},     {"low_cutoff", NONE},
    {"low_resonance", NONE}, {"mid_cutoff", NONE}, {"mid_resonance", NONE}, {"high_cutoff", NONE},
    {"high_resonance", NONE},
};

constexpr NamedColumn WAVE_FOLDER_COLUMNS[] = {{"drive", NONE}, {"threshold", NONE}, {"fold", NONE}};

// Column 4 is stored by the device and read by nothing.
constexpr NamedColumn REVERB_COLUMNS[] = {
    {"dry", NONE}, {"wet", NONE}, {"feedback", NONE}, {"tail_mix", NONE}, {"spare", NONE},
};

std::span<const NamedColumn> parameter_columns(uint8_t type) {
    switch (type) {
        case CHANNEL_MASTER_TRACK: return MASTER_TRACK_COLUMNS;
        case CHANNEL_DRUM_SYNTH: return DRUM_SYNTH_COLUMNS;
        case CHANNEL_CLIPPER: return CLIPPER_COLUMNS;
        case CHANNEL_MONO_SYNTH: return MONO_SYNTH_COLUMNS;
        case CHANNEL_RESONANT_FILTER: return RESONANT_FILTER_COLUMNS;
        case CHANNEL_STEREO_DELAY: return STEREO_DELAY_COLUMNS;
        case CHANNEL_COMPRESSOR: return COMPRESSOR_COLUMNS;
        case CHANNEL_POLY_SYNTH: return POLY_SYNTH_COLUMNS;
        case CHANNEL_MODULATED_DELAY: return MODULATED_DELAY_COLUMNS;
        case CHANNEL_EQUALIZER: return EQUALIZER_COLUMNS;
        case CHANNEL_WAVE_FOLDER: return WAVE_FOLDER_COLUMNS;
        case CHANNEL_REVERB: return REVERB_COLUMNS;
        default: return {};
    }
}

constexpr uint8_t SOURCE_TYPES[] = {
    CHANNEL_MASTER_TRACK,    CHANNEL_DRUM_SYNTH,   CHANNEL_CLIPPER,    CHANNEL_MONO_SYNTH,
    CHANNEL_RESONANT_FILTER, CHANNEL_STEREO_DELAY, CHANNEL_COMPRESSOR, CHANNEL_POLY_SYNTH,
    CHANNEL_MODULATED_DELAY, CHANNEL_EQUALIZER,    CHANNEL_WAVE_FOLDER, CHANNEL_REVERB,
};

// Semitone of C, D, ... B above the C of the same octave.
constexpr int LETTER_SEMITONES[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
constexpr const char* SEMITONE_NAMES[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
constexpr int HIGHEST_OCTAVE = 15;
constexpr int SEMITONE_LIMIT = (HIGHEST_OCTAVE + 1) * 12;  // C-0 .. B-15

}  // namespace

std::optional<uint8_t> channel_type_from_name(std::string_view name) {
    for (uint8_t type : SOURCE_TYPES) {
        if (name == channel_type_name(type)) return type;
    }
    return std::nullopt;
}

std::vector<ColumnInfo> channel_columns(uint8_t type, int voices) {
    std::vector<ColumnInfo> columns;
    for (const NamedColumn& column : parameter_columns(type)) {
        columns.push_back({column.name, ColumnKind::PARAMETER, column.value_names});
    }
    if (type == CHANNEL_MONO_SYNTH) columns.push_back({"note", ColumnKind::NOTE, {}});
    if (type == CHANNEL_POLY_SYNTH) {
        for (int c = 0; c < voices; ++c) columns.push_back({"note" + std::to_string(c + 1), ColumnKind::NOTE, {}});
    }
    return columns;
}

const char* channel_type_word(uint8_t type) {
    switch (type) {
        case CHANNEL_MASTER_TRACK: return "master";
        case CHANNEL_DRUM_SYNTH: return "drum";
        case CHANNEL_CLIPPER: return "clipper";
        case CHANNEL_MONO_SYNTH: return "mono";
        case CHANNEL_RESONANT_FILTER: return "filter";
        case CHANNEL_STEREO_DELAY: return "delay";
        case CHANNEL_COMPRESSOR: return "compressor";
        case CHANNEL_POLY_SYNTH: return "poly";
        case CHANNEL_MODULATED_DELAY: return "moddelay";
        case CHANNEL_EQUALIZER: return "eq";
        case CHANNEL_WAVE_FOLDER: return "folder";
        case CHANNEL_REVERB: return "reverb";
        default: return "channel";
    }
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
    return note_from_semitones(octave * 12 + semitone);
}

std::optional<int> note_semitones(uint8_t note) {
    const int semitone = note & 15;
    if (semitone < 1 || semitone > 12) return std::nullopt;
    return (note >> 4) * 12 + semitone - 1;
}

std::optional<uint8_t> note_from_semitones(int semitones) {
    if (semitones < 0 || semitones >= SEMITONE_LIMIT) return std::nullopt;
    return static_cast<uint8_t>((semitones / 12) * 16 + semitones % 12 + 1);
}

std::string note_name(uint8_t note) {
    const std::optional<int> semitones = note_semitones(note);
    if (!semitones) return {};
    return SEMITONE_NAMES[*semitones % 12] + std::to_string(*semitones / 12);
}

}  // namespace zef
