// MIDI files to song source: tracks to channels, the tempo map to the
// master track, every note on the nearest row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zef::midi {

inline constexpr int DEFAULT_ROWS_PER_BEAT = 4;
inline constexpr int MAX_ROWS_PER_BEAT = 64;

struct ImportOptions {
    int rows_per_beat = 0;  // 0: the template's (the default template has 4)
    // TRACK=CHANNEL: the part named TRACK (a track name or "chN") goes to
    // the channel CHANNEL, of the template or new.
    std::vector<std::pair<std::string, std::string>> map;
    std::string song_name;  // when the file names no song
    std::string file_name;  // for the report's first line
};

struct ImportResult {
    bool ok = false;
    std::string error;   // one line, without a file name
    std::string source;  // a song source that compiles
    std::string report;  // lines for the reader, at most a screen
};

// Imports `bytes`, a Standard MIDI File, into `template_source` (a song
// source; empty for the default template).
ImportResult import_midi(std::span<const uint8_t> bytes, std::string_view template_source,
                         const ImportOptions& options);

// The General MIDI drum group of a key on MIDI channel 10: "kick",
// "snare", "clap", "hats", "ohat", "crash", "ride", "tom_low", "tom_mid",
// "tom_high" or "perc".
const char* drum_group(int key);
// The key that stands for a drum channel of this name, and for an unknown
// name the key of the section that the channel mostly triggers (tone,
// blend, noise: 0, 1, 2).
int drum_key(std::string_view channel_name, int main_section);

// The MIDI key (69: A at 440 Hz) that a note byte sounds, heard an octave
// below its pitch table entry: A-5 is 69. -1 for bytes beyond key 127.
int note_key(uint8_t note);
// The note byte that sounds `key` (0 .. 127).
uint8_t key_note(int key);

}  // namespace zef::midi
