// Time to import a MIDI file of 10,000 notes (a type 1 file of eight parts:
// chords, a bass, a lead with overlaps, drums on channel 10, with tempo
// changes and controllers) into the default template, the compile of the
// result included; and to export a song of as many notes.
//
//   build/bench/zef_midi_bench
#include <benchmark/benchmark.h>

#include "language/song_source.h"
#include "midi/midi_export.h"
#include "midi/midi_file.h"
#include "midi/midi_import.h"

namespace zef::bench {
namespace {

constexpr int NOTES = 10000;
constexpr int PPQ = 480;

midi::Event note(uint64_t tick, midi::EventKind kind, int channel, int key, int velocity) {
    return midi::channel_event(tick, kind, static_cast<uint8_t>(channel), static_cast<uint8_t>(key),
                               static_cast<uint8_t>(velocity));
}

// Eight parts of 1,250 notes each, a sixteenth apart with a little swing
// off the grid, chords of four on two of them.
std::vector<uint8_t> ten_thousand_notes() {
    midi::MidiFile file;
    file.ticks_per_beat = PPQ;
    midi::Track tempo;
    for (int bar = 0; bar < 40; ++bar) tempo.events.push_back(midi::tempo_event(bar * 4 * PPQ, 500000 - bar * 2000));
    file.tracks.push_back(tempo);
    const int per_part = NOTES / 8;
    for (int part = 0; part < 8; ++part) {
        midi::Track track;
        track.events.push_back(midi::name_event(0, "part " + std::to_string(part)));
        const int channel = part == 7 ? 9 : part;
        const int chord = part < 2 ? 4 : 1;
        for (int k = 0; k < per_part / chord; ++k) {
            const uint64_t start = static_cast<uint64_t>(k) * (PPQ / 4) * chord + (k % 3) * 7;
            for (int c = 0; c < chord; ++c) {
                const int key = part == 7 ? 35 + (k * 5 + c) % 25 : 36 + part * 6 + (k * 7 + c * 4) % 24;
                track.events.push_back(note(start, midi::EventKind::NOTE_ON, channel, key, 60 + k % 60));
                track.events.push_back(note(start + (PPQ / 4) * chord + (part == 3 ? 30 : -10),
                                            midi::EventKind::NOTE_OFF, channel, key, 0));
            }
            if (k % 16 == 0) {
                track.events.push_back(note(start, midi::EventKind::CONTROLLER, channel, 74, (k / 16) % 128));
            }
        }
        std::stable_sort(track.events.begin(), track.events.end(),
                         [](const midi::Event& a, const midi::Event& b) { return a.tick < b.tick; });
        file.tracks.push_back(std::move(track));
    }
    return midi::write_midi_file(file);
}

void BM_ImportTenThousandNotes(benchmark::State& state) {
    const std::vector<uint8_t> bytes = ten_thousand_notes();
    for (auto _ : state) {
        const midi::ImportResult result = midi::import_midi(bytes, {}, {});
        if (!result.ok) state.SkipWithError(result.error.c_str());
        benchmark::DoNotOptimize(result.source.data());
    }
    state.SetItemsProcessed(state.iterations() * NOTES);
}
BENCHMARK(BM_ImportTenThousandNotes)->Unit(benchmark::kMillisecond);

void BM_ExportTenThousandNotes(benchmark::State& state) {
    const midi::ImportResult imported = midi::import_midi(ten_thousand_notes(), {}, {});
    const CompiledSong song = compile_song(imported.source);
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = midi::export_midi(song.module, song.channel_names, "bench");
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_ExportTenThousandNotes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zef::bench

BENCHMARK_MAIN();
