// What the MIDI fuzzer asks of every input, shared with the corpus replay
// test.
#pragma once

#include <span>
#include <tuple>

#include "language/song_source.h"
#include "midi/midi_file.h"
#include "midi/midi_import.h"

namespace zef::fuzz {

// Calls `broken(what)` for a broken promise; true when the file was read.
template <typename Broken>
bool exercise_midi(std::span<const uint8_t> bytes, Broken&& broken) {
    midi::MidiFile file;
    midi::MidiError error;
    const bool read = midi::read_midi_file(bytes, file, error);
    if (!read) {
        if (error.message.empty()) broken("a refusal without a message");
        if (error.offset > bytes.size()) broken("a refusal past the end of the input");
    } else {
        // Written again, the file reads back to the same events (the writer
        // adds an end of track where there was none).
        midi::MidiFile again;
        if (!midi::read_midi_file(midi::write_midi_file(file), again, error)) {
            broken("the writer's bytes do not read back");
        } else if (again.tracks.size() != file.tracks.size() || again.ticks_per_beat != file.ticks_per_beat) {
            broken("the writer changes the header");
        } else {
            for (size_t t = 0; t < file.tracks.size(); ++t) {
                auto events = [](const midi::Track& track) {
                    std::vector<std::tuple<uint64_t, midi::EventKind, int, int, int, std::string>> out;
                    for (const midi::Event& e : track.events) {
                        if (e.kind == midi::EventKind::META && e.a == midi::META_END_OF_TRACK) continue;
                        out.push_back({e.tick, e.kind, e.channel, e.a, e.b, e.data});
                    }
                    return out;
                };
                if (events(file.tracks[t]) != events(again.tracks[t])) broken("the writer changes a track's events");
            }
        }
    }
    const midi::ImportResult result = midi::import_midi(bytes, {}, {});
    if (result.ok != read && result.ok) broken("an import of a file the reader refuses");
    if (!result.ok) {
        if (result.error.empty()) broken("a failed import without an error");
        if (result.error.rfind("internal error", 0) == 0) broken(result.error.c_str());
        if (!result.source.empty()) broken("a source beside an error");
        return read;
    }
    if (result.report.empty()) broken("an import without a report");
    if (!compile_song(result.source).ok()) broken("the imported source does not build");
    return read;
}

}  // namespace zef::fuzz
