// Standard MIDI Files: a bounds-checked reader and a writer of types 0 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zef::midi {

enum class EventKind : uint8_t {
    NOTE_OFF,          // a: key, b: velocity (a note-on of velocity 0 is read as this)
    NOTE_ON,           // a: key, b: velocity 1 .. 127
    KEY_PRESSURE,      // a: key, b: pressure
    CONTROLLER,        // a: controller number, b: value
    PROGRAM,           // a: program
    CHANNEL_PRESSURE,  // a: pressure
    PITCH_BEND,        // a: low 7 bits, b: high 7 bits
    META,              // a: meta type; data: its bytes
    SYSEX,             // data: the bytes after F0 (or F7)
};

inline constexpr uint8_t META_TRACK_NAME = 0x03;
inline constexpr uint8_t META_END_OF_TRACK = 0x2F;
inline constexpr uint8_t META_TEMPO = 0x51;
inline constexpr uint8_t META_TIME_SIGNATURE = 0x58;

// The tempo a file has before its first tempo event: 120 beats a minute.
inline constexpr uint32_t DEFAULT_TEMPO_US = 500000;

struct Event {
    uint64_t tick = 0;  // from the start of the track
    EventKind kind = EventKind::META;
    uint8_t channel = 0;  // 0 .. 15 for channel events
    uint8_t a = 0;
    uint8_t b = 0;
    std::string data;
};

struct Track {
    std::vector<Event> events;  // in file order, ticks never falling
};

struct MidiFile {
    int format = 1;               // 0 or 1
    int ticks_per_beat = 480;     // the division: pulses per quarter note
    std::vector<Track> tracks;
};

struct MidiError {
    size_t offset = 0;
    std::string message;
};

// "MESSAGE at offset 0x1C"
std::string describe(const MidiError& error);

// Reads a Standard MIDI File of type 0 or 1 with a pulses-per-quarter
// division. Type 2, SMPTE divisions, bytes that are not a MIDI file and
// files cut short are refused with the offset where reading stopped.
bool read_midi_file(std::span<const uint8_t> bytes, MidiFile& file, MidiError& error);

// The file's bytes: each track's events in tick order (a stable sort, so
// events of one tick keep their order), running status for channel events,
// an end of track added where the track has none.
std::vector<uint8_t> write_midi_file(const MidiFile& file);

// Helpers for the meta events that the importer and the exporter share.
Event tempo_event(uint64_t tick, uint32_t microseconds_per_beat);
Event name_event(uint64_t tick, const std::string& name);
Event channel_event(uint64_t tick, EventKind kind, uint8_t channel, uint8_t a, uint8_t b = 0);

}  // namespace zef::midi
