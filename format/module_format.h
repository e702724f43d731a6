// The module image format: channel types, their column layouts and limits.
#pragma once

#include <cstdint>

#include "engine/graph_rules.h"

namespace zef {

enum ChannelType : uint8_t {
    CHANNEL_MASTER_TRACK = 0,
    CHANNEL_DRUM_SYNTH = 1,
    CHANNEL_CLIPPER = 2,
    CHANNEL_MONO_SYNTH = 3,
    CHANNEL_RESONANT_FILTER = 4,
    CHANNEL_STEREO_DELAY = 5,
    CHANNEL_COMPRESSOR = 6,
    CHANNEL_POLY_SYNTH = 7,
    CHANNEL_MODULATED_DELAY = 8,
    CHANNEL_EQUALIZER = 9,
    CHANNEL_WAVE_FOLDER = 15,
    CHANNEL_REVERB = 16,
};

inline constexpr int CHANNEL_TYPE_LIMIT = 17;  // types 0 .. 16 have a layout
inline constexpr int MAX_VOICES = 10;           // note columns of a poly synth
inline constexpr int POLY_ROW_STRIDE = 17 + MAX_VOICES;
inline constexpr int CHANNEL_BUFFER_FRAMES = 88200;  // the longest row: 30 rows a minute
inline constexpr int32_t FRAMES_PER_MINUTE = 2646000;  // 60 * 44,100
inline constexpr int MIN_ROWS_PER_MINUTE = FRAMES_PER_MINUTE / CHANNEL_BUFFER_FRAMES;  // 30
inline constexpr uint8_t START_MASTER_VOLUME = 254;

struct ColumnLayout {
    uint8_t param_columns;
    uint8_t voice_columns;
};

inline constexpr ColumnLayout COLUMN_LAYOUTS[CHANNEL_TYPE_LIMIT] = {
    {5, 0},   // 0 master track (own block form)
    {14, 3},  // 1 drum synth: 14 parameters, 3 triggers
    {2, 0},   // 2 clipper
    {10, 1},  // 3 mono synth: 10 parameters, 1 note
    {3, 0},   // 4 resonant filter
    {10, 0},  // 5 stereo delay
    {3, 0},   // 6 compressor
    {17, 1},  // 7 poly synth: 17 parameters, a note column per voice
    {3, 0},   // 8 modulated delay
    {9, 0},   // 9 equalizer
    {5, 2},   // 10 .. 14: a layout but no device; refused by the loader
    {1, 1},
    {1, 1},
    {3, 0},
    {1, 1},
    {3, 0},   // 15 wave folder
    {5, 0},   // 16 reverb
};

// True for the types whose channel block holds a pattern and builds a device.
inline bool has_device(uint8_t type) { return (type >= 1 && type <= 9) || type == 15 || type == 16; }

inline bool is_generator(uint8_t type) {
    return type == CHANNEL_DRUM_SYNTH || type == CHANNEL_MONO_SYNTH || type == CHANNEL_POLY_SYNTH;
}

// How a channel of `type` becomes active: generators in their window, the
// stereo delay every row so that its echoes ring on, the others on input.
inline Activity channel_activity(uint8_t type) {
    if (is_generator(type)) return Activity::IN_WINDOW;
    return type == CHANNEL_STEREO_DELAY ? Activity::ALWAYS : Activity::ON_INPUT;
}

// Bytes per pattern row in the image. Only types 6, 7, 15 and 16 read the
// voices byte, and of those only the poly synth has voice columns.
inline int row_width(uint8_t type, int voices) {
    const ColumnLayout& layout = COLUMN_LAYOUTS[type];
    const bool reads_voices = type == 6 || type == 7 || type == 15 || type == 16;
    return layout.param_columns + (reads_voices ? voices : 1) * layout.voice_columns;
}

// "drum-synth", "poly-synth", ... for the device types; "master-track" for 0.
const char* channel_type_name(uint8_t type);
// "DrumSynth", "PolySynth", ... for the device types.
const char* device_class_name(uint8_t type);

}  // namespace zef
