// The module image format: the names of the channel type bytes, and limits.
// What each type is comes from its device kind (engine/device_kind.h).
#pragma once

#include <cstdint>
#include <vector>

#include "devices/device_registry.h"
#include "dsp/units.h"
#include "engine/graph_rules.h"

namespace zef {

// Names for the type bytes of the kinds there are, for code and tests that
// mean one kind. A device's record holds its byte (a new device needs no
// name here); the registry test checks that these agree with the records.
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

inline constexpr int MAX_VOICES = 10;            // note columns of a poly synth
inline constexpr int CHANNEL_BUFFER_FRAMES = 88200;  // the longest row: 30 rows a minute
inline constexpr int32_t FRAMES_PER_MINUTE = 2646000;  // 60 * 44,100
inline constexpr int MIN_ROWS_PER_MINUTE = FRAMES_PER_MINUTE / CHANNEL_BUFFER_FRAMES;  // 30
inline constexpr uint8_t START_MASTER_VOLUME = units::UNITY_MASTER_VOLUME;
inline constexpr int MASTER_TRACK_COLUMNS = 3;  // volume, rows per beat, bpm
// The first bytes of every module.
inline constexpr uint8_t MODULE_MAGIC[4] = {'Z', 'E', 'B', 0};
// The most sample bytes a song may make: the WAV header's RIFF size is 36
// plus the data size, in 32 bits.
inline constexpr uint64_t WAV_DATA_LIMIT = 0xFFFFFFFFull - 36;

// What a channel type is, from the registry of device kinds: the types
// whose channel block holds a pattern and builds a device have a record.
inline bool has_device(uint8_t type) { return find_device_kind(type) != nullptr; }

inline bool is_generator(uint8_t type) {
    const DeviceKind* kind = find_device_kind(type);
    return kind != nullptr && kind->is_generator();
}

// How a channel of `type` becomes active; a master track never renders.
inline Activity channel_activity(uint8_t type) {
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? Activity::ON_INPUT : kind->activity;
}

// Bytes per pattern row in the image: the master track's three columns, a
// device kind's parameter and note columns, none for other types.
inline int row_width(uint8_t type, int voices) {
    if (type == CHANNEL_MASTER_TRACK) return MASTER_TRACK_COLUMNS;
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? 0 : kind->row_width(voices);
}

// True for the columns in which 0, not 255, changes nothing: a device
// kind's note columns, after its parameters.
inline bool is_note_column(uint8_t type, int column) {
    const DeviceKind* kind = find_device_kind(type);
    return kind != nullptr && kind->note_columns > 0 && column >= kind->param_count();
}

// The type bytes of the device kinds in type order; with `generators_only`,
// those of the generators.
inline std::vector<uint8_t> device_types(bool generators_only = false) {
    std::vector<uint8_t> types;
    for (const DeviceKind* kind : device_kinds()) {
        if (!generators_only || kind->is_generator()) types.push_back(kind->type);
    }
    return types;
}

// "drum-synth", "poly-synth", ... for the device types; "master-track" for 0.
const char* channel_type_name(uint8_t type);
// "DrumSynth", "PolySynth", ... for the device types.
const char* device_class_name(uint8_t type);

}  // namespace zef
