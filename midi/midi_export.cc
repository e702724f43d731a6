// MIDI export: the rows of each generator channel as notes.
#include "midi/midi_export.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "format/module_format.h"
#include "language/song_columns.h"
#include "midi/midi_file.h"
#include "midi/midi_import.h"

namespace zef::midi {

namespace {

// Turns a module description into a format 1 MIDI file: a first track with the song name and
// tempos, then one track for each drum, mono or poly synth channel. make_grid must run first,
// because it settles the file's tick division and the tick of each row, and note times are looked
// up in its table. Drum rows become hits one row long, and each synth note column becomes a line
// of held notes. The summary is counted along the way.
constexpr int DRUM_CHANNEL = 9;
constexpr int TRIGGERS = 3;
// The position here is the section number that indexes column and loudest and is passed to
// drum_key, so reordering the names changes the keys asked for.
constexpr const char* TRIGGER_NAMES[TRIGGERS] = {"tone_trigger", "blend_trigger", "noise_trigger"};
// The MIDI header keeps ticks per beat in 15 bits; the top bit marks SMPTE time instead.
constexpr int MAX_TICKS_PER_BEAT = 0x7FFF;

struct Grid {
    int ticks_per_beat = EXPORT_TICKS_PER_BEAT;
    // Entry r is where row r starts, and the extra last entry is the end of the song, so looking
    // up row + 1 works for the last row too.
    std::vector<uint64_t> row_tick;  // song_rows + 1 entries
};

// The master track that plays: the last one declared.
const ModuleChannel* master_of(const ModuleDescription& module) {
    const ModuleChannel* master = nullptr;
    for (const ModuleChannel& channel : module.channels) {
        if (channel.type == CHANNEL_MASTER_TRACK) master = &channel;
    }
    return master;
}

// Row times and the tempo events, stepping the master track as the player
// does: an entry changes rows per beat and bpm from its row on.
Grid make_grid(const ModuleDescription& module, int64_t rows, Track& tempo_track) {
    const ModuleChannel* master = master_of(module);
    // A missing master track or a column shorter than the song reads as no change, so the last
    // tempo stays in force.
    auto entry = [&](const std::vector<uint8_t>& column, int64_t row) {
        return master != nullptr && row < static_cast<int64_t>(column.size()) ? column[row] : NO_CHANGE;
    };
    // A division that every rows per beat of the song divides.
    int ppq = EXPORT_TICKS_PER_BEAT;
    int rpb = module.rows_per_beat;
    for (int64_t row = 0; master != nullptr && row < rows; ++row) {
        if (entry(master->master_rows_per_beat, row) != NO_CHANGE) rpb = entry(master->master_rows_per_beat, row);
        if (rpb > 0 && ppq % rpb != 0) {
            // With a division of 480 and 7 rows per beat this gives 3360, or 480 ticks a row. A
            // multiple too large for the header is passed over, and the remainder carried below
            // spreads the uneven ticks.
            const int wider = std::lcm(ppq, rpb);
            if (wider <= MAX_TICKS_PER_BEAT) ppq = wider;
        }
    }
    Grid grid;
    grid.ticks_per_beat = ppq;
    grid.row_tick.assign(static_cast<size_t>(rows) + 1, 0);
    int bpm = module.bpm;
    // The first pass left rpb at the song's last value, so the second starts again from the
    // header's.
    rpb = module.rows_per_beat;
    uint32_t last_tempo = 0;
    uint64_t tick = 0;
    uint64_t remainder = 0;  // ticks times rows per beat, so that no row loses a fraction
    for (int64_t row = 0; row < rows; ++row) {
        if (master != nullptr) {
            if (entry(master->master_rows_per_beat, row) != NO_CHANGE) rpb = entry(master->master_rows_per_beat, row);
            if (entry(master->master_bpm, row) != NO_CHANGE) bpm = entry(master->master_bpm, row);
        }
        grid.row_tick[static_cast<size_t>(row)] = tick;
        // The beat as the engine plays it: whole frames a row.
        const int32_t frames = FRAMES_PER_MINUTE / std::max(1, bpm * rpb);
        // Microseconds per beat, from the truncated row length: 5512 frames at 4 rows per beat
        // make 22048 frames, or 499955 microseconds, not an even 500000.
        const uint32_t us = static_cast<uint32_t>(std::lround(double(frames) * rpb * 1e6 / 44100.0));
        if (us != last_tempo) {
            tempo_track.events.push_back(tempo_event(tick, us));
            last_tempo = us;
        }
        // At 10 ticks per beat and 4 rows per beat, the rows advance 2, 3, 2, 3 ticks, and the
        // beat still ends on 10.
        remainder += static_cast<uint64_t>(ppq);
        tick += remainder / static_cast<uint64_t>(rpb);
        remainder %= static_cast<uint64_t>(rpb);
    }
    grid.row_tick[static_cast<size_t>(rows)] = tick;
    return grid;
}

}  // namespace

std::vector<uint8_t> export_midi(const ModuleDescription& module, const std::vector<std::string>& channel_names,
                                 std::string_view song_name, ExportSummary* summary) {
    ExportSummary local;
    ExportSummary& sum = summary != nullptr ? *summary : local;
    sum = ExportSummary{};
    const int64_t rows = std::max<int32_t>(module.song_rows, 0);
    MidiFile file;
    file.format = 1;
    Track tempo;
    if (!song_name.empty()) tempo.events.push_back(name_event(0, std::string(song_name)));
    // Appends the tempo events, so it has to come before tempo is moved into the file.
    const Grid grid = make_grid(module, rows, tempo);
    file.ticks_per_beat = grid.ticks_per_beat;
    sum.ticks_per_beat = grid.ticks_per_beat;
    file.tracks.push_back(std::move(tempo));
    auto tick = [&](int64_t row) { return grid.row_tick[static_cast<size_t>(std::min(row, rows))]; };
    int next_channel = 0;
    for (size_t ch = 0; ch < module.channels.size(); ++ch) {
        const ModuleChannel& channel = module.channels[ch];
        if (channel.type != CHANNEL_DRUM_SYNTH && channel.type != CHANNEL_MONO_SYNTH &&
            channel.type != CHANNEL_POLY_SYNTH) {
            continue;
        }
        // Names are looked up by the index among all channels, not among exported tracks, so
        // skipped channels do not shift them.
        const std::string name = ch < channel_names.size() ? channel_names[ch]
                                                            : channel_type_word(channel.type) + std::to_string(ch);
        const int width = row_width(channel.type, channel.voices);
        const int64_t length = std::min<int64_t>(channel.row_count, rows);
        auto at = [&](int64_t row, int column) { return channel.rows[static_cast<size_t>(row) * width + column]; };
        Track track;
        track.events.push_back(name_event(0, name));
        const std::vector<ColumnInfo> columns = channel_columns(channel.type, channel.voices);
        if (channel.type == CHANNEL_DRUM_SYNTH) {
            int column[TRIGGERS] = {-1, -1, -1};
            int loudest[TRIGGERS] = {0, 0, 0};
            for (size_t j = 0; j < columns.size(); ++j) {
                for (int s = 0; s < TRIGGERS; ++s) {
                    if (columns[j].name == TRIGGER_NAMES[s]) column[s] = static_cast<int>(j);
                }
            }
            // Scans the whole pattern, even rows past the song's end, so those rows also set the
            // scale for velocity.
            for (int64_t row = 0; row < channel.row_count; ++row) {
                for (int s = 0; s < TRIGGERS; ++s) {
                    const uint8_t v = at(row, column[s]);
                    if (v != NO_CHANGE) loudest[s] = std::max<int>(loudest[s], v);
                }
            }
            // On a tie the first section wins: tone, then blend, then noise.
            const int main = static_cast<int>(std::max_element(loudest, loudest + TRIGGERS) - loudest);
            const int key = drum_key(name, main);
            for (int64_t row = 0; row < length; ++row) {
                int section = -1;
                // The main section is tried first, then the rest, so a row gives at most one hit.
                // If main is 1 and only noise triggers, section 2 is taken.
                for (int s : {main, 0, 1, 2}) {
                    const uint8_t v = at(row, column[s]);
                    if (section < 0 && v != NO_CHANGE && v != 0) section = s;
                }
                if (section < 0) continue;
                const int level = at(row, column[section]);
                // Scaled to the section's own loudest level: 100 against 200 gives 63.5, rounded
                // to 64. The floor of 1 matters because a note-on with velocity 0 means note-off
                // in MIDI. The divisor is not zero, since this nonzero level was part of the scan
                // above.
                const int velocity =
                    std::clamp(static_cast<int>(std::lround(127.0 * level / loudest[section])), 1, 127);
                track.events.push_back(channel_event(tick(row), EventKind::NOTE_ON, DRUM_CHANNEL,
                                                     static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)));
                track.events.push_back(channel_event(tick(row + 1), EventKind::NOTE_OFF, DRUM_CHANNEL,
                                                     static_cast<uint8_t>(key), 0));
                ++sum.notes;
            }
        } else {
            const uint8_t midi_channel = static_cast<uint8_t>(next_channel);
            next_channel = (next_channel + 1) % 16;
            // Steps over the drum channel, leaving 15 for synths; the sixteenth synth track shares
            // channel 0 with the first.
            if (next_channel == DRUM_CHANNEL) ++next_channel;
            const int first = find_device_kind(channel.type)->param_count();
            for (int column = first; column < width; ++column) {
                int sounding = -1;  // the key held in this column
                // Events of one row: the end of the last note before the next starts.
                for (int64_t row = 0; row <= length; ++row) {
                    // The extra turn at row == length reads no cell; it exists to close a note
                    // still held.
                    const uint8_t v = row < length ? at(row, column) : NO_NOTE_BYTE;
                    if (row < length && v == NO_NOTE_BYTE) continue;
                    if (sounding >= 0) {
                        // A note held when the pattern runs out lasts to the end of the song: in a
                        // 16-row pattern of a 64-row song it ends at row 64.
                        track.events.push_back(channel_event(tick(row == length ? rows : row), EventKind::NOTE_OFF,
                                                             midi_channel, static_cast<uint8_t>(sounding), 0));
                        sounding = -1;
                    }
                    if (row == length || v == RELEASE_BYTE) continue;
                    const int key = note_key(v);
                    // The previous note has already been ended, so a note without a MIDI key
                    // leaves the column silent until the next one.
                    if (key < 0) {
                        ++sum.out_of_range;
                        continue;
                    }
                    track.events.push_back(channel_event(tick(row), EventKind::NOTE_ON, midi_channel,
                                                         static_cast<uint8_t>(key), EXPORT_SYNTH_VELOCITY));
                    sounding = key;
                    ++sum.notes;
                }
            }
        }
        // Sorted by time; at one tick the notes that end come before those
        // that start.
        std::stable_sort(track.events.begin(), track.events.end(), [](const Event& a, const Event& b) {
            if (a.tick != b.tick) return a.tick < b.tick;
            // Without this order, a key struck again at the tick where it ends could be cut off by
            // its own note-off. Columns are appended one after another, so such pairs can arrive
            // in either order.
            auto rank = [](const Event& e) { return e.kind == EventKind::META ? 0 : e.kind == EventKind::NOTE_OFF ? 1 : 2; };
            return rank(a) < rank(b);
        });
        // Added after the sort, which would rank it as META ahead of the note-offs at the final
        // tick.
        Event end;
        end.tick = tick(rows);
        end.kind = EventKind::META;
        end.a = META_END_OF_TRACK;
        track.events.push_back(end);
        file.tracks.push_back(std::move(track));
        ++sum.tracks;
    }
    Event end;
    end.tick = tick(rows);
    end.kind = EventKind::META;
    end.a = META_END_OF_TRACK;
    // The tempo track was moved into the file, so its end mark is added there.
    file.tracks[0].events.push_back(end);
    return write_midi_file(file);
}

}  // namespace zef::midi
