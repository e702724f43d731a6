// MIDI import: parts of the file to channels of a template, notes to rows.
#include "midi/midi_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "dsp/tables.h"
#include "format/module_format.h"
#include "language/parser.h"
#include "language/song_columns.h"
#include "language/song_source.h"
#include "midi/default_template.h"
#include "midi/midi_file.h"

namespace zef::midi {

namespace {

// Turns a MIDI file into song source text, using a template's channels for the sounds. import_midi
// reads the file and the templates and hands them to an Importer, whose stages depend on one
// another: read_parts pairs notes and snaps them to rows, assign gives them output channels,
// write_source lays them out as text, and write_report comes last because the layout counts what
// was dropped. Notes, parts and channels refer to one another by index, so their vectors can grow.
// The text is compiled before it is returned, and a failing stage leaves its message in the
// result.
constexpr int DRUM_CHANNEL = 9;            // MIDI channel 10, counted from 0
constexpr int TRIGGERS = 3;                // tone, blend, noise
constexpr int MAX_VELOCITY = 127;
constexpr int DEFAULT_VOLUME = 100;        // controller 7 as General MIDI starts it
constexpr int DEFAULT_EXPRESSION = 127;    // controller 11
constexpr int CENTRE = 64;                 // cutoff and resonance controllers leave the patch here
constexpr int MAX_ROW_BPM = 254;           // 255 in a master track row is "no change"
constexpr int PITCH_BEND_CONTROL = 128;    // pitch bend among the controls, 14 bits
constexpr int BEND_CENTRE = 8192;
constexpr int BEND_RANGE_TENTHS = 20;      // two semitones, the General MIDI default, in tenths
constexpr int BASS_BELOW_KEY = 48;         // C3: a monophonic part mostly below it is a bass
// Also bounds the arithmetic in row_of, which multiplies a tick by twice the rows per beat: below
// this limit the product fits 64 bits for rows per beat under 2^23.
constexpr uint64_t TICK_LIMIT = uint64_t{1} << 40;  // far beyond any song of 65535 rows
constexpr size_t NAME_LIMIT = 32;
constexpr size_t REPORT_PARTS = 12;        // parts listed one a line before the rest are summed up
constexpr const char* TRIGGER_NAMES[TRIGGERS] = {"tone_trigger", "blend_trigger", "noise_trigger"};

enum class Role { DRUMS, BASS, LEAD, CHORDS };

// What the import needs of a template channel. Its rows are not kept: parameters shrink to one
// starting value and drum triggers to their loudest level.
struct TemplateChannel {
    std::string name;
    uint8_t type = 0;
    int voices = 0;
    std::vector<std::pair<int, uint8_t>> patch;  // parameter column, the first value it gets
    // -1 means that the channel has no such column.
    int triggers[TRIGGERS] = {-1, -1, -1};       // columns of a drum's triggers
    int levels[TRIGGERS] = {0, 0, 0};            // the loudest value each trigger takes
    std::vector<std::pair<int, uint8_t>> routes;  // destination channel, amount
};

struct Template {
    int bpm = 120;
    int rows_per_beat = DEFAULT_ROWS_PER_BEAT;
    // -1 when the template's master track sets no volume; no volume line is written then.
    int master_volume = -1;
    std::vector<TemplateChannel> channels;
    // Tells whether the template's text gives an order itself. The list below is filled either
    // way, but is written out only when this is set.
    bool has_order = false;
    std::vector<int> order;
};

// Rows lie one after another, `width` bytes each. The result is an int so that -1, for a column
// that is never set, cannot be mistaken for a byte value.
int first_value(const ModuleChannel& channel, int width, int column) {
    for (int row = 0; row < channel.row_count; ++row) {
        const uint8_t value = channel.rows[static_cast<size_t>(row) * width + column];
        if (value != NO_CHANGE) return value;
    }
    return -1;
}

bool load_template(std::string_view text, Template& out, std::string& error) {
    const CompiledSong song = compile_song(text);
    if (!song.ok()) {
        const SourceError& e = song.errors.front();
        error = "template line " + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
        return false;
    }
    source::SongSource parsed;
    source::Diagnostics diagnostics;
    // The text has already compiled; this second parse is made for one fact, whether it contains
    // an order.
    source::parse_song(text, parsed, diagnostics);
    out.has_order = parsed.order.has_value();
    const ModuleDescription& module = song.module;
    out.bpm = module.bpm;
    out.rows_per_beat = module.rows_per_beat;
    for (size_t ch = 0; ch < module.channels.size(); ++ch) {
        const ModuleChannel& channel = module.channels[ch];
        TemplateChannel t;
        t.name = song.channel_names[ch];
        t.type = channel.type;
        t.voices = channel.voices;
        if (channel.type == CHANNEL_MASTER_TRACK) {
            // Channel 0 supplies the master volume, and the first row that sets one decides.
            if (ch == 0) {
                for (uint8_t v : channel.master_volume) {
                    if (v != NO_CHANGE) {
                        out.master_volume = v;
                        break;
                    }
                }
            }
        } else if (const DeviceKind* kind = find_device_kind(channel.type)) {
            const int width = kind->row_width(channel.voices);
            const std::vector<ColumnInfo> columns = channel_columns(channel.type, channel.voices);
            for (int j = 0; j < kind->param_count(); ++j) {
                int trigger = -1;
                for (int s = 0; s < TRIGGERS; ++s) {
                    if (columns[j].name == TRIGGER_NAMES[s]) trigger = s;
                }
                // Triggers stay out of the patch. The patch is written at row 0, where a trigger
                // value would add a hit that the MIDI file does not have.
                if (trigger >= 0) {
                    t.triggers[trigger] = j;
                    for (int row = 0; row < channel.row_count; ++row) {
                        const uint8_t v = channel.rows[static_cast<size_t>(row) * width + j];
                        if (v != NO_CHANGE) t.levels[trigger] = std::max<int>(t.levels[trigger], v);
                    }
                    continue;
                }
                const int value = first_value(channel, width, j);
                // The first value counts whatever row it is on: a cutoff first set to 90 on row 8
                // becomes part of the patch with 90 and is written at row 0.
                if (value >= 0) t.patch.push_back({j, static_cast<uint8_t>(value)});
            }
        }
        // Added even for a kind that is not found, so that positions here equal the module's
        // channel numbers, which the routes and the order below use.
        out.channels.push_back(std::move(t));
    }
    for (const Route& route : module.routes) {
        out.channels[route.source].routes.push_back({route.destination, route.amount});
    }
    for (uint8_t ch : module.order) out.order.push_back(ch);
    return true;
}

// Letters, digits and '_', in lower case, starting with a letter: a name the
// song language takes.
std::string channel_name(std::string_view text) {
    // "Lead Gtr #2" becomes "lead_gtr_2": a run of other characters yields one '_', and none at
    // the front. A text without letters or digits gives an empty name, which callers treat as no
    // name.
    std::string name;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            name += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
        if (name.size() >= NAME_LIMIT) break;
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    // "808 Kit" becomes "t808_kit". The prefix comes after the length limit, so such a name can
    // have one character more than NAME_LIMIT.
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') name = "t" + name;
    return name;
}

// Track names as the report quotes them: printable ASCII only.
std::string printable(std::string_view text, size_t limit = 40) {
    std::string out;
    for (char c : text) {
        // Plain char may be signed, so the comparison is made on the unsigned byte. A character of
        // several bytes turns into several question marks.
        const unsigned char byte = static_cast<unsigned char>(c);
        out += byte >= 0x20 && byte < 0x7F ? c : '?';
        if (out.size() >= limit) break;
    }
    return out;
}

// Ticks are filled in while the events are read; rows follow once a whole file is in, with end_row
// at least one past row. Laying out a mono channel may later shorten end_row.
struct Note {
    uint64_t start = 0, end = 0;
    int key = 0;
    int velocity = 0;
    double gain = 1.0;  // volume and expression at the note's start
    int part = 0;
    int64_t row = 0, end_row = 0;
};

struct Control {
    uint64_t tick = 0;
    int controller = 0;
    int value = 0;
};

// What a part lost on the way, for the report. The first_ fields are ticks and mean something only
// when their count is above zero.
struct Drops {
    int voices = 0;       // notes beyond a poly synth's voices
    int same_row = 0;     // notes starting on one row of a mono synth, hits on one row of a drum
    int cut = 0;          // notes cut short where the next began on a mono synth
    uint64_t first_voices = 0, first_same_row = 0, first_cut = 0;
    // Keyed by the report's wording, so that events with the same text are summed.
    std::map<std::string, int> events;  // what has no place: "pan", "program change", ...
};

// One MIDI channel of one track. It is made when a note, controller, program, bend or pressure
// event first needs it, so a part can exist without notes.
struct Part {
    int track = 0;
    int midi_channel = 0;
    std::string name;   // as the file gives it, or "chN"
    std::string label;  // for the report
    std::vector<Control> controls;
    std::vector<int> notes;   // into the import's notes
    std::set<int> channels;   // out channels its notes went to
    Drops drops;
};

// A channel of the song being written. The first ones mirror the template at the same indexes;
// copies made for parts follow.
struct OutChannel {
    std::string name;
    uint8_t type = 0;
    int voices = 0;
    // Points into one of the two templates, which are not changed while the importer lives.
    const TemplateChannel* patch = nullptr;
    std::vector<std::pair<std::string, uint8_t>> routes;  // destination name, amount
    bool from_template = false;
    // Set at the end of assign. Unused channels stay in the list, so indexes remain valid, but are
    // left out of the text.
    bool used = false;
    std::string origin;  // "new, the patch of 'chords'" for a copy
    std::vector<int> notes;
};

// Tempo and metre, for times in seconds and bars and beats.
class TimeMap {
public:
    // Collects from all tracks, since a tempo or metre in one of them applies to the whole song.
    TimeMap(const MidiFile& file) : ppq_(file.ticks_per_beat) {
        for (const Track& track : file.tracks) {
            for (const Event& event : track.events) {
                if (event.kind != EventKind::META) continue;
                if (event.a == META_TEMPO && event.data.size() == 3) {
                    uint32_t us = 0;
                    for (char c : event.data) us = (us << 8) | static_cast<uint8_t>(c);
                    // Zero is ignored because the tempo is later computed as 60e6 divided by this
                    // value.
                    if (us > 0) tempos_.push_back({event.tick, us});
                } else if (event.a == META_TIME_SIGNATURE && event.data.size() >= 2) {
                    const int numerator = static_cast<uint8_t>(event.data[0]);
                    const int power = static_cast<uint8_t>(event.data[1]);
                    // bar_beat divides by the numerator, and the power is used as a shift, so both
                    // are bounded here.
                    if (numerator > 0 && power <= 6) metres_.push_back({event.tick, numerator, power});
                }
            }
        }
        // Being stable, the sort keeps changes on one tick in the order they were collected, and
        // the last of them takes effect.
        std::stable_sort(tempos_.begin(), tempos_.end(), [](auto& a, auto& b) { return a.tick < b.tick; });
        std::stable_sort(metres_.begin(), metres_.end(), [](auto& a, auto& b) { return a.tick < b.tick; });
        // The time at each tempo change, in microseconds times ticks per beat.
        double time = 0, at = 0;
        uint32_t us = DEFAULT_TEMPO_US;
        for (const Tempo& t : tempos_) {
            // The stretch up to this change ran at the previous tempo. With 480 ticks per beat and
            // a first change at tick 960, time is 960 * 500000; seconds() divides it by 1e6 * 480
            // and gets 1 second.
            time += (t.tick - at) * us;
            at = static_cast<double>(t.tick);
            us = t.us;
            times_.push_back(time);
        }
    }

    struct Tempo {
        uint64_t tick;
        uint32_t us;
    };
    const std::vector<Tempo>& tempos() const { return tempos_; }

    // Takes a fractional tick because a row need not fall on a whole one.
    double seconds(double tick) const {
        // The last change before `tick`, found by halving.
        const auto after = std::lower_bound(tempos_.begin(), tempos_.end(), tick,
                                            [](const Tempo& t, double x) { return t.tick < x; });
        if (after == tempos_.begin()) return tick * DEFAULT_TEMPO_US / (1e6 * ppq_);
        const size_t k = static_cast<size_t>(after - tempos_.begin()) - 1;
        // Continuing the example with 250000 from tick 960: tick 1440 lies 480 * 250000 / (1e6 *
        // 480) = 0.25 s after the change, at 1.25 s.
        return (times_[k] + (tick - tempos_[k].tick) * tempos_[k].us) / (1e6 * ppq_);
    }

    // "bar 12 beat 3", counted from 1 in the file's time signatures.
    std::string bar_beat(uint64_t tick) const {
        // In 4/4 at 480 ticks per beat a bar has 1920 ticks. Tick 4320 is two whole bars and 480
        // ticks, so it reads "bar 3 beat 2".
        uint64_t bar = 0, at = 0;
        int numerator = 4, power = 2;
        for (const Metre& m : metres_) {
            if (m.tick > tick) break;
            const uint64_t per_bar = bar_ticks(numerator, power);
            // Rounds up: a change at tick 2400 in 4/4 has used two bars of 1920, the second one
            // unfinished, so the new metre begins with bar 3.
            bar += (m.tick - at + per_bar - 1) / per_bar;  // a change inside a bar starts a new one
            at = m.tick;
            numerator = m.numerator;
            power = m.power;
        }
        const uint64_t per_bar = bar_ticks(numerator, power);
        // At least 1, as a coarse division could make a beat shorter than a tick and the line
        // below divides by it.
        const uint64_t beat = std::max<uint64_t>(1, per_bar / static_cast<uint64_t>(numerator));
        bar += (tick - at) / per_bar;
        return "bar " + std::to_string(bar + 1) + " beat " + std::to_string((tick - at) % per_bar / beat + 1);
    }

private:
    struct Metre {
        uint64_t tick;
        int numerator, power;
    };
    uint64_t bar_ticks(int numerator, int power) const {
        // A whole note is four quarter notes, and the power halves it down to the metre's unit:
        // 6/8 at 480 is 480 * 4 * 6 >> 3 = 1440 ticks. The floor of 1 keeps it usable as a
        // divisor.
        return std::max<uint64_t>(1, static_cast<uint64_t>(ppq_) * 4 * numerator >> power);
    }
    int ppq_;
    std::vector<Tempo> tempos_;
    std::vector<double> times_;  // by tempo change
    std::vector<Metre> metres_;
};

struct GmGroup {
    int first, last;
    const char* group;
};

// General MIDI drum keys to the groups of the default template.
constexpr GmGroup GM_DRUMS[] = {
    {35, 36, "kick"},  {37, 37, "perc"},    {38, 38, "snare"},    {39, 39, "clap"},   {40, 40, "snare"},
    {41, 41, "tom_low"}, {42, 42, "hats"},  {43, 43, "tom_low"},  {44, 44, "hats"},   {45, 45, "tom_mid"},
    {46, 46, "ohat"},  {47, 47, "tom_mid"}, {48, 48, "tom_high"}, {49, 49, "crash"},  {50, 50, "tom_high"},
    {51, 51, "ride"},  {52, 52, "crash"},   {53, 53, "ride"},     {55, 55, "crash"},  {57, 57, "crash"},
    {59, 59, "ride"},
};

// The key that an exported drum channel plays, by the words in its name.
struct DrumWord {
    const char* word;
    int key;
};
// The first word found in the name decides, so longer words must come before those they contain:
// "ohat" before "hat", "tom_low" before "tom".
constexpr DrumWord DRUM_WORDS[] = {
    {"kick", 36}, {"bd", 36},     {"snare", 38}, {"sd", 38},     {"clap", 39},  {"ohat", 46},
    {"open", 46}, {"hat", 42},    {"hh", 42},    {"crash", 49},  {"cymbal", 49}, {"ride", 51},
    {"tom_low", 41}, {"tom_mid", 45}, {"tom_high", 48}, {"tom", 45}, {"rim", 37}, {"cow", 56},
    {"perc", 37},
};

std::string note_cell(int key) { return note_name(key_note(key)); }

// Made for one run: its members pile up over the stages and are not reset. It holds references to
// the file, templates and options, which must outlive it.
class Importer {
public:
    Importer(const MidiFile& file, const Template& tpl, const Template& fallback, const ImportOptions& options)
        : file_(file), tpl_(tpl), fallback_(fallback), options_(options), time_(file) {}

    bool run(ImportResult& result);

private:
    // Rounds to the nearest row, halves upwards. With 480 ticks and 4 rows per beat, tick 170
    // gives (1360 + 480) / 960 = 1 and tick 180 gives 1920 / 960 = 2.
    int64_t row_of(uint64_t tick) const {
        const uint64_t ppq = static_cast<uint64_t>(file_.ticks_per_beat);
        return static_cast<int64_t>((tick * rows_per_beat_ * 2 + ppq) / (2 * ppq));
    }
    // Truncates where a row falls between ticks: at 7 rows per beat and 480 ticks, row 1 gives 68,
    // not 68.57. read_parts checks for that case.
    uint64_t tick_of_row(int64_t row) const {
        return static_cast<uint64_t>(row) * file_.ticks_per_beat / rows_per_beat_;
    }
    bool read_parts(std::string& error);
    bool assign(std::string& error);
    // Gives an index rather than a pointer, which a later addition to out_ could leave dangling.
    // -1 means no channel has the name.
    int find_channel(const std::string& name) const {
        for (size_t i = 0; i < out_.size(); ++i) {
            if (out_[i].name == name) return static_cast<int>(i);
        }
        return -1;
    }
    int channel_for(const std::string& name, Role role, int voices, bool mapped, std::string& error);
    int copy_of(const std::string& name, Role role, int voices);
    std::string unique(const std::string& name) const;
    void lay_drums(const OutChannel& channel, std::map<int64_t, std::vector<std::string>>& rows);
    void lay_mono(const OutChannel& channel, std::map<int64_t, std::string>& notes);
    void lay_poly(const OutChannel& channel, std::map<int64_t, std::string>& notes);
    void lay_controls(const OutChannel& channel, std::map<int64_t, std::vector<std::string>>& rows);
    // Not const: laying out notes counts drops and may shorten notes, so it has to run once, and
    // before write_report.
    std::string write_source();
    std::string write_report() const;
    std::string cell(const OutChannel& channel, int column, int value) const;

    const MidiFile& file_;
    const Template& tpl_;
    // The same object as tpl_ when the caller gave no template; copy_of tells the cases apart by
    // address.
    const Template& fallback_;
    const ImportOptions& options_;
    TimeMap time_;
    int rows_per_beat_ = DEFAULT_ROWS_PER_BEAT;
    int64_t song_rows_ = 0;
    std::string song_name_;
    std::vector<Note> notes_;
    std::vector<Part> parts_;
    std::vector<OutChannel> out_;
    // Kept apart from out_ so that a copy can be declared beside its prototype while indexes into
    // out_ stay as they are.
    std::vector<int> sequence_;  // out channels in declaration order
    std::vector<int> order_;     // the processing order, when the template gives one
    int foreign_in_order_ = 0;   // copies of the default template's patches at its front
    std::vector<std::pair<int64_t, int>> tempo_rows_;  // row, bpm
    std::vector<std::string> tempo_notes_;             // tempos that had to be rounded or limited
    int first_bpm_ = 120;
    int moved_ = 0;
    double largest_shift_ms_ = 0;
    std::string largest_shift_at_;
};

// Reads the events track by track, then snaps notes to rows, sets the song's length and builds the
// tempo map. The limits on rows and playing time are tested here, before channels are assigned.
bool Importer::read_parts(std::string& error) {
    std::map<std::pair<int, int>, int> index;  // (track, channel) -> part
    uint64_t end_tick = 0;
    for (size_t t = 0; t < file_.tracks.size(); ++t) {
        const Track& track = file_.tracks[t];
        std::string track_name;
        // Indexes into notes_ of the notes now down, by channel and key. This state, like the
        // pedal and the controller values below, starts over with a new track.
        std::vector<int> active[16][128];
        std::vector<int> sustained[16];  // released while the sustain pedal is down
        bool pedal[16] = {};
        int volume[16], expression[16];
        std::fill(volume, volume + 16, DEFAULT_VOLUME);
        std::fill(expression, expression + 16, DEFAULT_EXPRESSION);
        uint64_t last = 0;
        auto part_of = [&](int channel) -> Part& {
            // The map entry and the new part get the same index, the current size of parts_. The
            // returned reference holds until another part is added.
            auto [it, added] = index.try_emplace({static_cast<int>(t), channel}, static_cast<int>(parts_.size()));
            if (added) {
                Part part;
                part.track = static_cast<int>(t);
                part.midi_channel = channel;
                parts_.push_back(std::move(part));
            }
            return parts_[it->second];
        };
        auto end_note = [&](int id, uint64_t tick) { notes_[id].end = std::max(tick, notes_[id].start); };
        for (const Event& event : track.events) {
            // Tested before the tick enters a row calculation.
            if (event.tick >= TICK_LIMIT) {
                error = "track " + std::to_string(t + 1) + " runs past any song length (tick " +
                        std::to_string(event.tick) + ")";
                return false;
            }
            // The end-of-track event counts too, so it closes notes left open and lets silence at
            // the end lengthen the song.
            last = event.tick;
            const int ch = event.channel;
            switch (event.kind) {
                case EventKind::META:
                    if (event.a == META_TRACK_NAME && track_name.empty()) track_name = event.data;
                    break;
                case EventKind::NOTE_ON: {
                    Part& part = part_of(ch);
                    std::vector<int>& held = active[ch][event.a];
                    if (!held.empty()) {  // struck again while held: the first one ends here
                        end_note(held.front(), event.tick);
                        held.erase(held.begin());
                    }
                    std::vector<int>& pedalled = sustained[ch];
                    // A note that sounds on through the pedal also ends when its key is struck
                    // again, or two notes of one key would overlap.
                    for (auto it = pedalled.begin(); it != pedalled.end();) {
                        if (notes_[*it].key == event.a) {
                            end_note(*it, event.tick);
                            it = pedalled.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    Note note;
                    note.start = note.end = event.tick;
                    note.key = event.a;
                    note.velocity = event.b;
                    // 1.0 at the default controller values. Volume 50 halves it and volume 127
                    // gives 1.27, so it can exceed 1.
                    note.gain = volume[ch] / double(DEFAULT_VOLUME) * (expression[ch] / double(DEFAULT_EXPRESSION));
                    // Stored as an index, since parts_ may move as it grows.
                    note.part = static_cast<int>(&part - parts_.data());
                    held.push_back(static_cast<int>(notes_.size()));
                    part.notes.push_back(static_cast<int>(notes_.size()));
                    notes_.push_back(note);
                    break;
                }
                case EventKind::NOTE_OFF: {
                    std::vector<int>& held = active[ch][event.a];
                    // A release without a note that is down is ignored.
                    if (!held.empty()) {
                        if (pedal[ch]) {
                            sustained[ch].push_back(held.front());
                        } else {
                            end_note(held.front(), event.tick);
                        }
                        held.erase(held.begin());
                    }
                    break;
                }
                case EventKind::CONTROLLER: {
                    Part& part = part_of(ch);
                    if (event.a == 7) volume[ch] = event.b;
                    if (event.a == 11) expression[ch] = event.b;
                    // These four are also recorded for lay_controls, which turns them into
                    // parameter changes. Volume and expression thus act twice: on the gain of drum
                    // hits and as cells on synths.
                    if (event.a == 7 || event.a == 11 || event.a == 71 || event.a == 74) {
                        part.controls.push_back({event.tick, event.a, event.b});
                    } else if (event.a == 64) {  // the sustain pedal holds released notes until it lifts
                        // Values from 64 count as pedal down. Lifting it ends the waiting notes at
                        // this tick; keys still held are not among them.
                        pedal[ch] = event.b >= 64;
                        if (!pedal[ch]) {
                            for (int id : sustained[ch]) end_note(id, event.tick);
                            sustained[ch].clear();
                        }
                    } else if (event.a == 10) {
                        ++part.drops.events["pan (controller 10): no device has a pan"];
                    } else if (event.a < 120) {  // 120 .. 127 are channel mode messages
                        ++part.drops.events["controller " + std::to_string(event.a)];
                    }
                    break;
                }
                case EventKind::PROGRAM: ++part_of(ch).drops.events["program change: the patch plays"]; break;
                case EventKind::PITCH_BEND:
                    // The low seven bits come first: a = 0 and b = 64 give 8192, the centre.
                    part_of(ch).controls.push_back({event.tick, PITCH_BEND_CONTROL, event.a | (event.b << 7)});
                    break;
                case EventKind::KEY_PRESSURE:
                case EventKind::CHANNEL_PRESSURE: ++part_of(ch).drops.events["aftertouch"]; break;
                case EventKind::SYSEX: break;
            }
        }
        // Notes without a release, whether held by key or by pedal, last until the track's final
        // event.
        for (auto& channel : active) {
            for (auto& held : channel) {
                for (int id : held) end_note(id, last);
            }
        }
        for (auto& pedalled : sustained) {
            for (int id : pedalled) end_note(id, last);
        }
        end_tick = std::max(end_tick, last);
        // A track's name names its part when the track plays on one channel.
        int with_notes = 0;
        // Counts this track's parts that have notes by adding up booleans.
        for (const Part& part : parts_) with_notes += part.track == static_cast<int>(t) && !part.notes.empty();
        for (Part& part : parts_) {
            if (part.track != static_cast<int>(t)) continue;
            const std::string chn = "ch" + std::to_string(part.midi_channel + 1);
            const bool named = !channel_name(track_name).empty();
            // With two or more sounding channels the track's name would be ambiguous, so its parts
            // are called "ch1", "ch10" and so on. This is the name that map entries are compared
            // with.
            part.name = named && with_notes == 1 ? track_name : chn;
            part.label = named ? "\"" + printable(track_name) + "\"" + (with_notes == 1 ? "" : " " + chn)
                               : "track " + std::to_string(t + 1) + " " + chn;
        }
        // In a file of several tracks, a first track without notes is taken to name the song.
        if (t == 0 && file_.tracks.size() > 1 && with_notes == 0) song_name_ = printable(track_name);
    }
    if (file_.format == 0 && song_name_.empty() && !file_.tracks.empty()) {
        for (const Event& event : file_.tracks[0].events) {
            if (event.kind == EventKind::META && event.a == META_TRACK_NAME) {
                song_name_ = printable(event.data);
                break;
            }
        }
    }
    for (Note& note : notes_) {
        note.row = row_of(note.start);
        // A note lasts at least one row. At 120 ticks a row, a note from tick 0 to 30 rounds to
        // end row 0 and is stretched to 1.
        note.end_row = std::max(row_of(note.end), note.row + 1);
        const uint64_t on_grid = tick_of_row(note.row);
        // The first test catches rows that do not lie on a whole tick, where tick_of_row
        // truncated; the second catches notes that began off their row.
        if (on_grid * rows_per_beat_ != static_cast<uint64_t>(note.row) * file_.ticks_per_beat ||
            on_grid != note.start) {
            ++moved_;
            // Measured in seconds under the file's tempo, with the row's exact fractional tick, so
            // the report can state the shift in milliseconds.
            const double ms = 1000 * std::abs(time_.seconds(static_cast<double>(note.start)) -
                                              time_.seconds(static_cast<double>(note.row) * file_.ticks_per_beat /
                                                            rows_per_beat_));
            if (ms > largest_shift_ms_) {
                largest_shift_ms_ = ms;
                largest_shift_at_ = parts_[note.part].label + " " + time_.bar_beat(note.start);
            }
        }
        song_rows_ = std::max(song_rows_, note.end_row);
    }
    // Events after the last note count towards the length as well.
    song_rows_ = std::max(song_rows_, row_of(end_tick));
    if (song_rows_ > source::MAX_ROWS) {
        error = "the file is " + std::to_string(song_rows_) + " rows long at " + std::to_string(rows_per_beat_) +
                " rows per beat; a song has at most " + std::to_string(source::MAX_ROWS) +
                " (try a smaller --rows-per-beat)";
        return false;
    }
    // The tempo map: the last tempo of a row wins.
    const int low = (MIN_ROWS_PER_MINUTE + rows_per_beat_ - 1) / rows_per_beat_;
    std::map<int64_t, int> bpm_at;
    for (const TimeMap::Tempo& t : time_.tempos()) {
        const double exact = 60e6 / t.us;
        // The lower bound is the tempo that still reaches MIN_ROWS_PER_MINUTE at this many rows
        // per beat, rounded up.
        const int bpm = std::clamp(static_cast<int>(std::lround(exact)), std::max(low, 1), MAX_ROW_BPM);
        // Differences up to 0.05 bpm pass without mention, and three notes are enough for the
        // report.
        if (std::abs(bpm - exact) > 0.05 && tempo_notes_.size() < 3) {
            char text[80];
            std::snprintf(text, sizeof text, "%.2f bpm at %s written as %d", exact, time_.bar_beat(t.tick).c_str(),
                          bpm);
            tempo_notes_.push_back(text);
        }
        // Tempos arrive in tick order, so a later one on the same row overwrites the earlier.
        bpm_at[row_of(t.tick)] = bpm;
    }
    first_bpm_ = 120;
    // A tempo on row 0 goes into the song's header; without one the song starts at MIDI's default
    // of 120.
    if (auto it = bpm_at.find(0); it != bpm_at.end()) first_bpm_ = it->second;
    int current = first_bpm_;
    for (auto [row, bpm] : bpm_at) {
        // Leaves out row 0, which the header covers, changes that repeat the current tempo and
        // changes past the end of the song.
        if (row == 0 || bpm == current || row >= std::max<int64_t>(song_rows_, 1)) continue;
        tempo_rows_.push_back({row, bpm});
        current = bpm;
    }
    // The song must fit a WAV file at the tempo it plays.
    uint64_t frames = 0;
    int64_t at = 0;
    int bpm = first_bpm_;
    // One pass more than there are changes: the last stretch runs from the final change to the end
    // of the song.
    for (size_t k = 0; k <= tempo_rows_.size(); ++k) {
        const int64_t next = k < tempo_rows_.size() ? tempo_rows_[k].first : song_rows_;
        // Divided down to whole frames per row first, then multiplied by the rows of the stretch.
        frames += static_cast<uint64_t>(next - at) * static_cast<uint64_t>(FRAMES_PER_MINUTE / (bpm * rows_per_beat_));
        if (k < tempo_rows_.size()) bpm = tempo_rows_[k].second;
        at = next;
    }
    if (frames > WAV_DATA_LIMIT / 4) {
        error = "the song would last " + std::to_string(frames / SAMPLE_RATE / 3600) + " hours at its tempo (" +
                std::to_string(song_rows_) + " rows), more than a WAV file can hold";
        return false;
    }
    return true;
}

// Gives the name itself when free, else the first free one of name_2, name_3 and so on.
std::string Importer::unique(const std::string& name) const {
    if (find_channel(name) < 0) return name;
    for (int k = 2;; ++k) {
        const std::string candidate = name + "_" + std::to_string(k);
        if (find_channel(candidate) < 0) return candidate;
    }
}

// A new channel for `name` with the patch of its role: the template's
// channel of that group or kind if it has one, else the default template's.
int Importer::copy_of(const std::string& name, Role role, int voices) {
    const char* group = role == Role::BASS ? "bass" : role == Role::LEAD ? "lead" : "chords";
    // Drums look for a template channel with the very name asked for, such as "kick".
    if (role == Role::DRUMS) group = name.c_str();
    const uint8_t type = role == Role::DRUMS ? CHANNEL_DRUM_SYNTH : role == Role::BASS ? CHANNEL_MONO_SYNTH
                                                                                       : CHANNEL_POLY_SYNTH;
    // Looks first for the group's name with the right type, then for a channel of the type, where
    // a lead prefers one with at most one voice, and last for whatever has the type.
    auto pick = [&](const Template& t) -> int {
        for (size_t i = 0; i < t.channels.size(); ++i) {
            if (t.channels[i].name == group && t.channels[i].type == type) return static_cast<int>(i);
        }
        // A drum group has its own sound: a template without it lends none.
        if (role == Role::DRUMS && &t == &tpl_ && &tpl_ != &fallback_) return -1;
        for (size_t i = 0; i < t.channels.size(); ++i) {
            if (t.channels[i].type == type && (role != Role::LEAD || t.channels[i].voices <= 1)) {
                return static_cast<int>(i);
            }
        }
        for (size_t i = 0; i < t.channels.size(); ++i) {
            if (t.channels[i].type == type) return static_cast<int>(i);
        }
        return -1;
    };
    int proto = pick(tpl_);
    const bool own = proto >= 0;
    const Template& from = own ? tpl_ : fallback_;
    // The default template has to contain a drum, a mono and a poly synth channel, because this
    // result indexes its channels directly.
    if (!own) proto = pick(fallback_);
    const TemplateChannel& p = from.channels[static_cast<size_t>(proto)];
    OutChannel channel;
    channel.name = unique(name);
    channel.type = p.type;
    // Voices follow the notes on a poly synth; a drum or mono synth keeps the count of its
    // prototype.
    channel.voices = type == CHANNEL_POLY_SYNTH ? voices : p.voices;
    channel.patch = &p;
    channel.origin = "new, the patch of '" + p.name + "'" + (own || &tpl_ == &fallback_ ? "" : " of the default");
    if (own) {
        for (auto [destination, amount] : p.routes) channel.routes.push_back({tpl_.channels[destination].name, amount});
    } else {
        // Into the bus that the template's first generator feeds, or the master.
        std::string bus = tpl_.channels.empty() ? "master" : tpl_.channels[0].name;
        // The default template's routes name its own effects, which this template may not have, so
        // the copy sends to the first destination of the first generator that has one.
        for (const TemplateChannel& c : tpl_.channels) {
            if (is_generator(c.type) && !c.routes.empty()) {
                bus = tpl_.channels[c.routes[0].first].name;
                break;
            }
        }
        channel.routes.push_back({bus, 255});
    }
    const int id = static_cast<int>(out_.size());
    // Added before the placing below, which reads the new channel's patch and the types of listed
    // ones.
    out_.push_back(std::move(channel));
    // Declared after its prototype and any earlier copies of it; processed
    // beside it too.
    auto place = [&](std::vector<int>& list, bool front_if_foreign) {
        if (!own) {
            if (front_if_foreign) {
                // The counter moves with each insertion, so copies from the default template keep
                // their order of creation at the front.
                list.insert(list.begin() + foreign_in_order_++, id);
            } else {
                auto last_gen = std::find_if(list.rbegin(), list.rend(), [&](int c) { return is_generator(out_[c].type); });
                // The base of a reverse iterator is the position after the element found, here
                // behind the last generator.
                list.insert(last_gen.base(), id);
            }
            return;
        }
        auto at = std::find(list.begin(), list.end(), proto);
        // A template's order may lack the prototype; the copy then goes to the front.
        if (at == list.end()) {
            list.insert(list.begin(), id);
            return;
        }
        ++at;
        // Indexes from the template's channel count upwards are copies. Passing those with the
        // same patch keeps creation order: with prototype 5 and an earlier copy 12, a new 13 gives
        // 5, 12, 13.
        while (at != list.end() && *at >= static_cast<int>(tpl_.channels.size()) &&
               out_[*at].patch == out_[id].patch) {
            ++at;
        }
        list.insert(at, id);
    };
    place(sequence_, false);
    if (tpl_.has_order) place(order_, true);
    return id;
}

// The channel of `name`; a name that --map gave must be one that plays
// notes, any other that names an effect gets a new channel beside it.
int Importer::channel_for(const std::string& name, Role role, int voices, bool mapped, std::string& error) {
    const int found = find_channel(name);
    if (found >= 0) {
        OutChannel& channel = out_[found];
        // An existing generator is shared, so parts with the same name end up on one channel.
        if (is_generator(channel.type)) return found;
        if (mapped) {
            error = "channel '" + name + "' is a " + channel_type_name(channel.type) + " and plays no notes";
            return -1;
        }
    }
    // For an effect's name the copy gets a suffix: a part called "reverb" beside a reverb channel
    // becomes "reverb_2", provided that is free.
    return copy_of(name, role, voices);
}

// Mirrors the template into out_, gives the parts with notes a channel, then marks what has to be
// written and tests the limits. It needs the rows that read_parts set.
bool Importer::assign(std::string& error) {
    // These come first so that a template index is also an index into out_. The order list, the
    // prototypes in copy_of and the use of out_[0] as the master rely on it.
    for (size_t i = 0; i < tpl_.channels.size(); ++i) {
        const TemplateChannel& t = tpl_.channels[i];
        OutChannel channel;
        channel.name = t.name;
        channel.type = t.type;
        channel.voices = t.voices;
        channel.patch = &t;
        channel.from_template = true;
        for (auto [destination, amount] : t.routes) channel.routes.push_back({tpl_.channels[destination].name, amount});
        out_.push_back(std::move(channel));
        sequence_.push_back(static_cast<int>(i));
    }
    order_ = tpl_.order;
    std::set<std::string> mapped;
    // Names are tested before use because they go into the source text as they are.
    for (const auto& [track, channel] : options_.map) {
        const bool valid = !channel.empty() && !(channel[0] >= '0' && channel[0] <= '9') &&
                           std::all_of(channel.begin(), channel.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '_';
                           });
        if (!valid) {
            error = "--map " + track + "=" + channel + ": a channel name is letters, digits and _";
            return false;
        }
    }
    for (Part& part : parts_) {
        if (part.notes.empty()) continue;
        std::string target;
        for (const auto& [track, channel] : options_.map) {
            // Matches the part's name exactly or after both are cleaned by channel_name, so
            // "lead_gtr" finds "Lead Gtr". If several entries match, the last one sets the target.
            if (track == part.name || (!channel_name(track).empty() && channel_name(track) == channel_name(part.name))) {
                target = channel;
                mapped.insert(track);
            }
        }
        const std::string own = target.empty() ? channel_name(part.name) : target;
        const bool drums = part.midi_channel == DRUM_CHANNEL;
        // Drums whose part names no generator are split by General MIDI group.
        const int named = own.empty() ? -1 : find_channel(own);
        // Note by note, since the keys of one drum part belong to different sounds. A mapped part,
        // or one named like a generator, skips this and stays whole.
        if (drums && target.empty() && (named < 0 || !is_generator(out_[named].type))) {
            for (int id : part.notes) {
                const int ch = channel_for(drum_group(notes_[id].key), Role::DRUMS, 0, false, error);
                if (ch < 0) return false;
                out_[ch].notes.push_back(id);
                part.channels.insert(ch);
            }
            continue;
        }
        // Melodic parts: chords where notes start together or overlap by
        // more than half a note, else one voice, a bass or a lead.
        std::vector<int> ids = part.notes;
        std::sort(ids.begin(), ids.end(), [&](int a, int b) { return notes_[a].row < notes_[b].row; });
        bool chords = false;
        for (size_t k = 1; k < ids.size(); ++k) {
            const Note& a = notes_[ids[k - 1]];
            const Note& b = notes_[ids[k]];
            // For a note over rows 0 to 8, a next note at row 3 leaves 5 rows of overlap, and 10 >
            // 8 makes chords. One at row 4 gives 8 > 8, which is false, so slight legato stays one
            // voice.
            if (a.row == b.row || 2 * (a.end_row - b.row) > a.end_row - a.row) chords = true;
        }
        int voices = 1;
        // End rows of the notes sounding at the current one; the largest count is the number of
        // voices needed. A note that ends on the row where another starts frees its voice, the
        // same rule as in lay_poly.
        std::vector<int64_t> ends;
        for (int id : ids) {
            const Note& n = notes_[id];
            ends.erase(std::remove_if(ends.begin(), ends.end(), [&](int64_t e) { return e <= n.row; }), ends.end());
            ends.push_back(n.end_row);
            voices = std::max<int>(voices, static_cast<int>(ends.size()));
        }
        // Notes beyond this are dropped and counted in lay_poly.
        voices = std::min(voices, MAX_VOICES);
        std::vector<int> keys;
        for (int id : ids) keys.push_back(notes_[id].key);
        // Puts the median key in the middle without a full sort. Unlike an average, it is little
        // affected by a few very high or low notes.
        std::nth_element(keys.begin(), keys.begin() + keys.size() / 2, keys.end());
        const Role role = drums ? Role::DRUMS
                          : chords ? Role::CHORDS
                          : keys[keys.size() / 2] < BASS_BELOW_KEY ? Role::BASS
                                                                   : Role::LEAD;
        std::string name = own.empty() ? "ch" + std::to_string(part.midi_channel + 1) : own;
        const int ch = channel_for(name, role, voices, !target.empty(), error);
        if (ch < 0) return false;
        // A copy shared by several parts grows to the largest number of voices that one of them
        // needs; a template channel keeps its own count.
        if (!out_[ch].from_template && out_[ch].type == CHANNEL_POLY_SYNTH) {
            out_[ch].voices = std::max(out_[ch].voices, voices);
        }
        for (int id : part.notes) out_[ch].notes.push_back(id);
        part.channels.insert(ch);
    }
    for (const auto& [track, channel] : options_.map) {
        // Names that matched no part with notes are reported instead of being passed over.
        if (!mapped.count(track)) {
            error = "--map " + track + "=" + channel + ": the file has no track '" + track + "'";
            return false;
        }
    }
    // Generators with notes, the master, and the effects that something
    // kept sends into.
    for (OutChannel& channel : out_) channel.used = is_generator(channel.type) && !channel.notes.empty();
    out_[0].used = true;
    // Repeats until a pass marks nothing new, because effects can feed effects: a lead marks its
    // delay, and the delay marks the reverb behind it.
    for (bool grew = true; grew;) {
        grew = false;
        for (const OutChannel& channel : out_) {
            if (!channel.used) continue;
            for (const auto& [destination, amount] : channel.routes) {
                const int d = find_channel(destination);
                if (d >= 0 && !out_[d].used) {
                    out_[d].used = true;
                    grew = true;
                }
            }
        }
    }
    // An 'order!' list that is no permutation names every channel it has:
    // nothing of the template can go.
    std::set<int> seen;
    bool permutation = true;
    // Inserting an index that was seen before reports false, which is how a repeated channel
    // shows.
    for (int id : order_) permutation = permutation && seen.insert(id).second;
    if (tpl_.has_order && !permutation) {
        for (OutChannel& channel : out_) channel.used = true;
    }
    size_t routes = 0, channels = 0;
    for (const OutChannel& channel : out_) channels += channel.used;
    for (const OutChannel& channel : out_) {
        if (!channel.used) continue;
        for (const auto& [destination, amount] : channel.routes) {
            const int d = find_channel(destination);
            // Counts a route when both of its ends are kept, the same condition under which
            // write_source writes it.
            routes += d >= 0 && out_[d].used;
        }
    }
    if (routes > static_cast<size_t>(source::MAX_ROUTES)) {
        error = "the import needs " + std::to_string(routes) +
                " routes; a song has at most 255 (send several tracks to one channel with --map)";
        return false;
    }
    if (channels > static_cast<size_t>(source::MAX_CHANNELS)) {
        error = "the import needs " + std::to_string(channels) + " channels; a song has at most 255";
        return false;
    }
    return true;
}

// Writes "name=value", with the value's own name where the column defines one. The column index
// must belong to this channel's type and voices.
std::string Importer::cell(const OutChannel& channel, int column, int value) const {
    const std::vector<ColumnInfo> columns = channel_columns(channel.type, channel.voices);
    const ColumnInfo& info = columns[static_cast<size_t>(column)];
    for (const ValueName& named : info.value_names) {
        if (named.value == value) return info.name + "=" + named.name;
    }
    return info.name + "=" + std::to_string(value);
}

// Puts at most one hit on a row and scales the template's trigger levels by a common factor, so
// the balance of the drum's sections is roughly kept.
void Importer::lay_drums(const OutChannel& channel, std::map<int64_t, std::vector<std::string>>& rows) {
    int levels[TRIGGERS];
    int columns[TRIGGERS];
    bool any = false;
    for (int s = 0; s < TRIGGERS; ++s) {
        levels[s] = channel.patch->levels[s];
        columns[s] = channel.patch->triggers[s];
        any = any || levels[s] > 0;
    }
    if (!any) levels[0] = 200;  // a drum never hit in its template: its tone section
    std::map<int64_t, int> hit;  // row -> note, the loudest of the row
    auto loudness = [&](int id) { return notes_[id].velocity * notes_[id].gain; };
    for (int id : channel.notes) {
        const Note& n = notes_[id];
        if (n.row >= song_rows_) continue;
        auto [it, added] = hit.try_emplace(n.row, id);
        if (added) continue;
        Drops& drops = parts_[n.part].drops;
        // The hits of one part may be spread over several drum channels laid out in turn, so the
        // earliest is found by comparison, not by arrival.
        if (drops.same_row++ == 0 || n.start < drops.first_same_row) drops.first_same_row = n.start;
        if (loudness(id) > loudness(it->second)) it->second = id;
    }
    for (auto [row, id] : hit) {
        // Capped at 1, since gain can exceed it: the template's level is the loudest hit. Velocity
        // 64 at gain 1 with level 200 gives 200 * 64 / 127, rounded to 101.
        const double scale = std::min(1.0, notes_[id].velocity / double(MAX_VELOCITY) * notes_[id].gain);
        for (int s = 0; s < TRIGGERS; ++s) {
            if (levels[s] == 0 || columns[s] < 0) continue;
            // At least 1, so that a very soft hit does not round to 0, and below 255.
            const int level = std::clamp(static_cast<int>(std::lround(levels[s] * scale)), 1, 254);
            rows[row].push_back(cell(channel, columns[s], level));
        }
    }
}

void Importer::lay_mono(const OutChannel& channel, std::map<int64_t, std::string>& cells) {
    std::vector<int> ids = channel.notes;
    // The highest of the notes that start together plays.
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
        return notes_[a].row != notes_[b].row ? notes_[a].row < notes_[b].row : notes_[a].key > notes_[b].key;
    });
    // Filled in row order with one note per row, so comparing with the last kept note is enough.
    std::vector<int> kept;
    for (int id : ids) {
        Note& n = notes_[id];
        if (n.row >= song_rows_) continue;
        if (!kept.empty()) {
            Note& previous = notes_[kept.back()];
            Drops& drops = parts_[n.part].drops;
            // Higher keys sort first within a row, so the note that arrives second is a lower one
            // and is dropped.
            if (previous.row == n.row) {
                if (drops.same_row++ == 0) drops.first_same_row = n.start;
                continue;
            }
            if (previous.end_row > n.row) {
                if (drops.cut++ == 0) drops.first_cut = n.start;
                // Changes the shared note, so the release logic below sees the shortened end.
                previous.end_row = n.row;
            }
        }
        kept.push_back(id);
    }
    for (size_t k = 0; k < kept.size(); ++k) {
        const Note& n = notes_[kept[k]];
        cells[n.row] = note_cell(n.key);
        // A note starting on the row where this one ends takes over the voice. An "off" is written
        // if no note does, and not at or past the end of the song.
        const bool followed = k + 1 < kept.size() && notes_[kept[k + 1]].row == n.end_row;
        if (!followed && n.end_row < song_rows_) cells[n.end_row] = "off";
    }
}

// Spreads notes over one column per voice. Lower keys come first within a row, so a chord fills
// the columns from the bottom up.
void Importer::lay_poly(const OutChannel& channel, std::map<int64_t, std::string>& lines) {
    const int voices = std::max(channel.voices, 0);
    std::vector<int> ids = channel.notes;
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
        return notes_[a].row != notes_[b].row ? notes_[a].row < notes_[b].row : notes_[a].key < notes_[b].key;
    });
    // For a column, the first row at which it is free again.
    std::vector<int64_t> free_at(static_cast<size_t>(voices), 0);
    std::map<int64_t, std::vector<std::string>> cells;  // row -> one cell per column
    auto put = [&](int64_t row, int column, const std::string& text, bool start) {
        std::vector<std::string>& line = cells[row];
        if (line.empty()) line.assign(static_cast<size_t>(voices), ".");
        // A note start overwrites what is there, a release fills an empty cell only. A release and
        // a new note on the same cell thus always leave the note.
        if (start || line[static_cast<size_t>(column)] == ".") line[static_cast<size_t>(column)] = text;
    };
    for (int id : ids) {
        const Note& n = notes_[id];
        if (n.row >= song_rows_) continue;
        int column = -1;
        // The leftmost free column is taken.
        for (int c = 0; c < voices; ++c) {
            if (free_at[static_cast<size_t>(c)] <= n.row) {
                column = c;
                break;
            }
        }
        // The new note is dropped and the sounding ones go on. A chord of three on two free voices
        // loses its highest note.
        if (column < 0) {
            Drops& drops = parts_[n.part].drops;
            if (drops.voices++ == 0) drops.first_voices = n.start;
            continue;
        }
        free_at[static_cast<size_t>(column)] = n.end_row;
        put(n.row, column, note_cell(n.key), true);
        if (n.end_row < song_rows_) put(n.end_row, column, "off", false);
    }
    for (auto& [row, line] : cells) {
        // A later note of the column at the row where one ends replaces its release.
        while (!line.empty() && line.back() == ".") line.pop_back();
        // Trailing dots have been removed, but leading ones hold the columns' places: the cells
        // ".", "off", ".", "." become ". off".
        std::string text;
        for (const std::string& c : line) text += (text.empty() ? "" : " ") + c;
        if (!text.empty()) lines[row] = text;
    }
}

// Gathers the target value by row and column, then writes a cell where the value differs from the
// one in force. Many controller events within one row thus shrink to the last value.
void Importer::lay_controls(const OutChannel& channel, std::map<int64_t, std::vector<std::string>>& rows) {
    const std::vector<ColumnInfo> columns = channel_columns(channel.type, channel.voices);
    auto column_of = [&](const char* name) {
        for (size_t j = 0; j < columns.size(); ++j) {
            if (columns[j].name == name) return static_cast<int>(j);
        }
        return -1;
    };
    auto patch_value = [&](int column) {
        for (auto [j, v] : channel.patch->patch) {
            if (j == column) return static_cast<int>(v);
        }
        // A column that the patch does not set counts as 0.
        return 0;
    };
    std::map<int, int> current;  // column -> value, from the patch
    std::map<int64_t, std::map<int, int>> changes;
    std::set<int> parts;
    // The controllers come from the parts whose notes play on this channel. Where two parts set
    // one column on the same row, the later part's value stands.
    for (int id : channel.notes) parts.insert(notes_[id].part);
    const bool synth = channel.type == CHANNEL_MONO_SYNTH || channel.type == CHANNEL_POLY_SYNTH;
    for (int p : parts) {
        Part& part = parts_[p];
        // Both are tracked, because the level depends on their product and an event changes just
        // one.
        int volume = DEFAULT_VOLUME, expression = DEFAULT_EXPRESSION;
        for (const Control& c : part.controls) {
            const int64_t row = row_of(c.tick);
            if (c.controller == 7 || c.controller == 11) {
                (c.controller == 7 ? volume : expression) = c.value;
                if (!synth) continue;  // a drum's volume scales its hits
                for (const char* name : {"volume1", "volume2"}) {
                    const int j = column_of(name);
                    if (j < 0) continue;
                    // A patch level of 80 with volume 50 and expression 127 gives 80 * 0.5 * 1 =
                    // 40.
                    const double level = patch_value(j) * (volume / double(DEFAULT_VOLUME)) *
                                         (expression / double(DEFAULT_EXPRESSION));
                    changes[row][j] = std::clamp(static_cast<int>(std::lround(level)), 0, 254);
                }
            } else if (c.controller == PITCH_BEND_CONTROL) {
                // A poly synth bends in tenths of a semitone; a mono synth cannot.
                const int j = column_of("pitch");
                if (j < 0) {
                    ++part.drops.events["pitch bend (no pitch on a " + std::string(channel_type_name(channel.type)) + ")"];
                    continue;
                }
                // A bend of 12288 is 4096 above the centre, 4096 * 20 / 8192 = 10 tenths, one
                // semitone up.
                const double tenths = double(c.value - BEND_CENTRE) * BEND_RANGE_TENTHS / BEND_CENTRE;
                changes[row][j] = std::clamp(patch_value(j) + static_cast<int>(std::lround(tenths)), 0, 254);
            } else if (!synth) {
                ++part.drops.events[c.controller == 74 ? "cutoff (controller 74) on a drum"
                                                       : "resonance (controller 71) on a drum"];
            } else if (c.controller == 74) {
                const int j = column_of("cutoff");
                const int base = patch_value(j);
                // Sixteen controller steps double or halve the cutoff: a patch value of 60 with
                // controller 80 gives 120, and 64 leaves it at 60. A patch value of 0 would stay 0
                // under any factor, so the controller is then used directly, times two.
                const double value = base > 0 ? base * std::pow(2.0, (c.value - CENTRE) / 16.0) : 2.0 * c.value;
                changes[row][j] = std::clamp(static_cast<int>(std::lround(value)), 0, 254);
            } else {
                const int j = column_of("resonance");
                // Moves by two for a controller step: a patch value of 100 with controller 74
                // gives 120.
                changes[row][j] = std::clamp(patch_value(j) + 2 * (c.value - CENTRE), 0, 254);
            }
        }
    }
    // The patch is written at row 0 ahead of these cells, so it is the state that changes are
    // compared with.
    for (auto [j, v] : channel.patch->patch) current[j] = v;
    for (auto& [row, cells] : changes) {
        if (row >= song_rows_) continue;
        for (auto [j, v] : cells) {
            auto it = current.find(j);
            if (it != current.end() && it->second == v) continue;
            current[j] = v;
            rows[row].push_back(cell(channel, j, v));
        }
    }
}

// Writes the header, the channels, routes and order, then a track for each used channel.
// References to unused channels are left out, since they are not declared.
std::string Importer::write_source() {
    std::string s;
    // Printable text has no line breaks, so the file's name cannot run past this comment line.
    s += "# Imported from " + (options_.file_name.empty() ? std::string("a MIDI file") : printable(options_.file_name, 400)) +
         " by 'zef import'.\n";
    // A name found in the MIDI file comes before the one in the options.
    std::string name = song_name_.empty() ? options_.song_name : song_name_;
    // Neither a quote nor the language's escape character inside the string.
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\'; }), name.end());
    if (!name.empty()) s += "song \"" + printable(name) + "\"\n";
    s += "bpm " + std::to_string(first_bpm_) + "\n";
    s += "rows_per_beat " + std::to_string(rows_per_beat_) + "\n";
    s += "song_rows " + std::to_string(song_rows_) + "\n\n";
    size_t width = 0;
    for (int id : sequence_) {
        // Names in use set the column width, so the paddings below, which subtract a used
        // channel's name length, do not go below zero.
        if (out_[id].used) width = std::max(width, out_[id].name.size());
    }
    for (int id : sequence_) {
        const OutChannel& c = out_[id];
        if (!c.used) continue;
        std::string line = "channel " + c.name + std::string(width - c.name.size() + 1, ' ') + channel_type_name(c.type);
        if (c.voices != default_voices(c.type)) line += " voices=" + std::to_string(c.voices);
        constexpr int COMMENT_COLUMN = 52;
        if (!c.origin.empty()) {
            line += std::string(std::max<int>(1, COMMENT_COLUMN - static_cast<int>(line.size())), ' ') + "# " + c.origin;
        }
        s += line + "\n";
    }
    s += "\n";
    for (int id : sequence_) {
        const OutChannel& c = out_[id];
        if (!c.used) continue;
        for (const auto& [destination, amount] : c.routes) {
            const int d = find_channel(destination);
            if (d < 0 || !out_[d].used) continue;
            s += "route " + c.name + std::string(width - c.name.size() + 1, ' ') + "-> " + destination;
            if (amount != 255) s += std::string(width - destination.size() + 1, ' ') + std::to_string(amount);
            s += "\n";
        }
    }
    if (tpl_.has_order) {
        bool permutation = true;
        std::set<int> seen;
        // The same test as in assign. For a list with repeats, assign kept every channel, so
        // nothing is missing from it here.
        for (int id : order_) permutation = permutation && seen.insert(id).second;
        std::string line = permutation ? "order" : "order!";
        for (int id : order_) {
            if (out_[id].used) line += " " + out_[id].name;
        }
        s += line + "\n";
    }
    // The master track: the template's volume, the tempo map.
    s += "\ntrack " + out_[0].name + "\n";
    if (tpl_.master_volume >= 0) s += "  0: volume=" + std::to_string(tpl_.master_volume) + "\n";
    for (auto [row, bpm] : tempo_rows_) s += "  " + std::to_string(row) + ": bpm=" + std::to_string(bpm) + "\n";
    s += "end\n";
    for (int id : sequence_) {
        const OutChannel& c = out_[id];
        if (!c.used || c.type == CHANNEL_MASTER_TRACK) continue;
        s += "\ntrack " + c.name + "\n";
        // The patch, a few cells a line.
        std::string line;
        int count = 0;
        for (auto [j, v] : c.patch->patch) {
            line += " " + cell(c, j, v);
            // Six cells a line; the patch may take several lines, which all carry row 0.
            if (++count == 6) {
                s += "  0:" + line + "\n";
                line.clear();
                count = 0;
            }
        }
        if (!line.empty()) s += "  0:" + line + "\n";
        std::map<int64_t, std::vector<std::string>> rows;
        std::map<int64_t, std::string> notes;
        // Hits are laid before controls, so on a row they share the trigger cells come first.
        if (c.type == CHANNEL_DRUM_SYNTH) lay_drums(c, rows);
        if (c.type == CHANNEL_MONO_SYNTH) lay_mono(c, notes);
        if (c.type == CHANNEL_POLY_SYNTH) lay_poly(c, notes);
        if (c.type == CHANNEL_MONO_SYNTH || c.type == CHANNEL_POLY_SYNTH || c.type == CHANNEL_DRUM_SYNTH) {
            lay_controls(c, rows);
        }
        // Joins the rows of both maps in ascending order, so a row that has parameter cells and
        // notes becomes one line.
        std::set<int64_t> at;
        for (const auto& [row, cells] : rows) at.insert(row);
        for (const auto& [row, text] : notes) at.insert(row);
        for (int64_t row : at) {
            std::string text = "  " + std::to_string(row) + ":";
            if (auto it = rows.find(row); it != rows.end()) {
                for (const std::string& cell_text : it->second) text += " " + cell_text;
            }
            if (auto it = notes.find(row); it != notes.end()) text += " " + it->second;
            s += text + "\n";
        }
        s += "end\n";
    }
    return s;
}

// Relies on the drop counts that the layout filled in, so it describes the song only after
// write_source has run.
std::string Importer::write_report() const {
    std::string r;
    char line[256];
    std::snprintf(line, sizeof line, "%s: MIDI type %d, %d ticks per beat, %zu tracks, %zu notes\n",
                  options_.file_name.empty() ? "import" : printable(options_.file_name, 400).c_str(), file_.format,
                  file_.ticks_per_beat, file_.tracks.size(), notes_.size());
    r += line;
    size_t shown = 0, rest_parts = 0, rest_notes = 0;
    for (const Part& part : parts_) {
        if (part.notes.empty()) continue;
        // Further parts with notes are added up in one line, which keeps the report short for
        // files of many tracks.
        if (shown == REPORT_PARTS) {
            ++rest_parts;
            rest_notes += part.notes.size();
            continue;
        }
        ++shown;
        std::string to;
        for (int ch : part.channels) {
            const OutChannel& c = out_[ch];
            int count = 0;
            // A channel can hold notes of several parts, so this part's share is counted.
            for (int id : c.notes) count += notes_[id].part == static_cast<int>(&part - parts_.data());
            if (!to.empty()) to += ", ";
            to += c.name;
            if (part.channels.size() > 1) to += std::string(1, ' ') + std::to_string(count);
        }
        std::snprintf(line, sizeof line, "  %-24s %5zu notes -> %s\n", part.label.c_str(), part.notes.size(),
                      to.c_str());
        r += line;
    }
    if (rest_parts > 0) r += "  ... " + std::to_string(rest_parts) + " more parts, " + std::to_string(rest_notes) + " notes\n";
    std::string made;
    int copies = 0;
    for (const OutChannel& c : out_) {
        if (!c.used || c.from_template) continue;
        ++copies;
        // Six new channels are named; the count covers the others.
        if (copies <= 6) {
            made += (made.empty() ? "" : ", ") + c.name + " (" + channel_type_name(c.type) +
                    (c.type == CHANNEL_POLY_SYNTH ? " " + std::to_string(c.voices) + "v" : "") + ")";
        }
    }
    if (copies > 6) made += ", ...";
    int unused = 0;
    for (const OutChannel& c : out_) unused += c.from_template && !c.used;
    r += "channels: " + std::to_string(copies) + " new" + (made.empty() ? "" : ": " + made);
    if (unused > 0) r += "; " + std::to_string(unused) + " template channels left out (no notes or no input)";
    r += "\n";
    r += "tempo: " + std::to_string(first_bpm_) + " bpm, " + std::to_string(tempo_rows_.size()) + " changes";
    for (const std::string& note : tempo_notes_) r += "; " + note;
    r += "\n";
    // The cast makes the row count match the format, as the type behind int64_t differs between
    // platforms.
    std::snprintf(line, sizeof line, "grid: %d rows per beat, %lld rows; %d notes moved to the nearest row", rows_per_beat_,
                  static_cast<long long>(song_rows_), moved_);
    r += line;
    if (moved_ > 0) {
        std::snprintf(line, sizeof line, ", at most %.1f ms (%s)", largest_shift_ms_, largest_shift_at_.c_str());
        r += line;
    }
    r += "\n";
    std::string dropped;
    int drop_lines = 0;
    for (const Part& part : parts_) {
        const Drops& d = part.drops;
        std::vector<std::string> items;
        if (d.voices > 0) {
            items.push_back(std::to_string(d.voices) + " notes beyond the voices (first " + time_.bar_beat(d.first_voices) + ")");
        }
        if (d.same_row > 0) {
            items.push_back(std::to_string(d.same_row) + " notes on a row already taken (first " +
                            time_.bar_beat(d.first_same_row) + ")");
        }
        if (d.cut > 0) {
            items.push_back(std::to_string(d.cut) + " overlaps on a mono channel cut short (first " +
                            time_.bar_beat(d.first_cut) + ")");
        }
        for (const auto& [what, count] : d.events) items.push_back(std::to_string(count) + " " + what);
        if (items.empty()) continue;
        // Goes on counting past the sixth part, so that the closing line can say how many were not
        // listed.
        if (++drop_lines > 6) continue;
        std::string text = "  " + part.label + ":";
        for (size_t k = 0; k < items.size(); ++k) text += (k ? "; " : " ") + items[k];
        dropped += text + "\n";
    }
    if (drop_lines > 6) dropped += "  ... and in " + std::to_string(drop_lines - 6) + " more parts\n";
    r += dropped.empty() ? "dropped: nothing\n" : "dropped:\n" + dropped;
    r += "velocity: sets a drum hit's trigger levels; synth notes play at their patch's level\n";
    return r;
}

// Runs the stages in order and stops at the first that fails. The rows per beat are set first
// because read_parts converts ticks with them; 0 in the options means the template's value.
bool Importer::run(ImportResult& result) {
    rows_per_beat_ = options_.rows_per_beat > 0 ? options_.rows_per_beat : tpl_.rows_per_beat;
    if (!read_parts(result.error) || !assign(result.error)) return false;
    result.source = write_source();
    // Builds the finished text as a user would, so a source that does not compile is reported as
    // an error and not handed out as a success.
    const CompiledSong check = compile_song(result.source);
    if (!check.ok()) {
        const SourceError& e = check.errors.front();
        result.error = "internal error: the imported source does not build (line " + std::to_string(e.line) + ": " +
                       e.message + ")";
        return false;
    }
    result.report = write_report();
    return true;
}

}  // namespace

// Keys without an entry, such as 54 or 56, fall to "perc". The strings are literals, so the
// pointer stays valid.
const char* drum_group(int key) {
    for (const GmGroup& g : GM_DRUMS) {
        if (key >= g.first && key <= g.last) return g.group;
    }
    return "perc";
}

// "kick_hard" contains "kick" and gives 36. Letters are compared as they are, and the words are
// lower case. Without a match the main section chooses: 0, 1 and 2, in the order of TRIGGER_NAMES,
// give 36, 38 and 42.
int drum_key(std::string_view channel_name, int main_section) {
    for (const DrumWord& w : DRUM_WORDS) {
        if (channel_name.find(w.word) != std::string_view::npos) return w.key;
    }
    static constexpr int BY_SECTION[TRIGGERS] = {36, 38, 42};
    return BY_SECTION[std::clamp(main_section, 0, TRIGGERS - 1)];
}

int note_key(uint8_t note) {
    // Sixteen bytes an octave, C at 1; the oscillators sound an octave below
    // the table, so C-0 (16.35 Hz in the table) is heard as key 0.
    const int key = (note & 15) + 12 * (note >> 4) - 1;
    return key >= 0 && key <= 127 ? key : -1;
}

// The inverse of note_key for keys 0 to 127: 36 gives 3 * 16 + 0 + 1 = 0x31. The largest, 127,
// gives 0xA8 and fits the byte.
uint8_t key_note(int key) { return static_cast<uint8_t>((key / 12) * 16 + key % 12 + 1); }

ImportResult import_midi(std::span<const uint8_t> bytes, std::string_view template_source,
                         const ImportOptions& options) {
    ImportResult result;
    MidiFile file;
    MidiError error;
    if (!read_midi_file(bytes, file, error)) {
        result.error = describe(error);
        return result;
    }
    // Zero is accepted and stands for the template's own rows per beat.
    if (options.rows_per_beat < 0 || options.rows_per_beat > MAX_ROWS_PER_BEAT) {
        result.error = "rows per beat must be 1 to " + std::to_string(MAX_ROWS_PER_BEAT);
        return result;
    }
    Template fallback;
    // Loaded even when the caller brings a template, because parts may need a patch that theirs
    // does not have.
    if (!load_template(DEFAULT_TEMPLATE, fallback, result.error)) return result;
    Template own;
    const bool custom = !template_source.empty();
    if (custom && !load_template(template_source, own, result.error)) return result;
    const Template& tpl = custom ? own : fallback;
    // Channel 0 is later marked as used and written as the master track without another test.
    if (tpl.channels.empty() || tpl.channels[0].type != CHANNEL_MASTER_TRACK) {
        result.error = "the template's channel 0 is not a master-track";
        return result;
    }
    Importer importer(file, tpl, fallback, options);
    result.ok = importer.run(result);
    // The source is filled in before the check build, so a failure there would otherwise leave it
    // beside the error.
    if (!result.ok) result.source.clear();
    return result;
}

}  // namespace zef::midi
