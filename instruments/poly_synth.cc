// The polyphonic synthesizer: parameters, note allocation over voice pairs,
// and the sum of its voices.
#include "instruments/poly_synth.h"

#include <algorithm>
#include <iterator>

#include "engine/value_names.h"

namespace zef {

namespace {

using P = PolySynth;

constexpr ColumnName COLUMN_NAMES[] = {
    {P::PITCH, "pitch"},
    {P::WAVE1, "wave1", WAVEFORM_NAMES},
    {P::WAVE2, "wave2", WAVEFORM_NAMES},
    {P::VOLUME1, "volume1"},
    {P::VOLUME2, "volume2"},
    {P::DETUNE, "detune"},
    {P::ATTACK, "attack"},
    {P::DECAY, "decay"},
    {P::SUSTAIN, "sustain"},
    {P::HOLD, "hold"},
    {P::RELEASE, "release"},
    {P::FILTER_MODE, "filter_mode", FILTER_MODE_NAMES},
    {P::CUTOFF, "cutoff"},
    {P::RESONANCE, "resonance"},
    {P::SWEEP_TIME, "sweep_time"},
    {P::SWEEP_SHAPE, "sweep_shape"},
    {P::SWEEP_DEPTH, "sweep_depth"},
};
// A parameter added to only one of the enum and this table, or placed out of order, stops the
// build here.
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == P::PARAM_COUNT);

}  // namespace

// A note column per voice follows the parameters.
constinit const DeviceKind PolySynth::KIND = {
    .type = 7,
    .name = "poly-synth",
    .class_name = "PolySynth",
    .word = "poly",
    .params = COLUMN_NAMES,
    .note_columns = 1,
    .reads_voices = true,
    .max_voices = PolySynth::MAX_NOTE_COLUMNS,
    .activity = Activity::IN_WINDOW,
    .create = [](int row_count, const uint8_t* pattern, int voices,
                 const DeviceContext& context) -> std::unique_ptr<Device> {
        return std::make_unique<PolySynth>(row_count, pattern, voices, context);
    },
};

namespace {

// In a note column 255 releases the column's voices and 0 leaves the column as it was.
constexpr uint8_t RELEASE_NOTE = 255;

// Negative counts become 0 and large ones MAX_NOTE_COLUMNS, which keeps column indices inside the
// fixed arrays of that size.
int limited_voices(int voices) { return std::clamp(voices, 0, PolySynth::MAX_NOTE_COLUMNS); }

}  // namespace

// The base class is built before voices_, so the count is limited separately for each. Rows lie
// ROW_STRIDE apart, whatever number of note columns is in use.
PolySynth::PolySynth(int row_count, const uint8_t* pattern, int voices, const DeviceContext& context)
    : DeviceWithState(row_count, PARAM_COUNT + limited_voices(voices), ROW_STRIDE, pattern),
      voices_(limited_voices(voices)),
      wave_(&context.tables->wave),
      curve_(&context.tables->curve) {
    build_pitch_table(pitch_table_);
    // Two voices per note column: column c owns voices 2c and 2c + 1, so an old note can fade
    // while the new one starts. Reserving first keeps the voices from being moved while the pool
    // fills.
    voice_pool_.reserve(static_cast<size_t>(2 * voices_));
    for (int i = 0; i < 2 * voices_; ++i) voice_pool_.emplace_back(*this);
}

// Each voice is tied to a synth when it is built; this ties the whole pool to this object again.
void PolySynth::rebind(NoBindings) {
    for (PolyVoice& voice : voice_pool_) voice.attach(*this);
}

// Parameters are applied before the notes, so params_ already holds this row's values when notes
// are allocated. Once the rows have run out nothing happens, and a pending release is not repeated
// either.
void PolySynth::tick() {
    const uint8_t* row = next_row();
    if (row == nullptr) return;
    apply_row(params_, row, PARAM_COUNT);
    const int columns = std::min(voices_, MAX_NOTE_COLUMNS);  // voices_ is limited already
    for (int c = 0; c < columns; ++c) {
        const uint8_t byte = row[PARAM_COUNT + c];
        if (byte != 0) note_columns_[c] = byte;
    }
    allocate_notes();
}

// Sends one note through the same allocation as a row. The other columns are zeroed meanwhile, so
// a release pending there is not repeated, and the row's own values come back afterwards.
void PolySynth::play_live(int column, int note, int) {
    if (column < 0 || column >= voices_ || note <= 0) return;
    uint8_t kept[MAX_NOTE_COLUMNS];
    std::copy_n(note_columns_, MAX_NOTE_COLUMNS, kept);
    std::fill_n(note_columns_, MAX_NOTE_COLUMNS, uint8_t{0});
    note_columns_[column] = static_cast<uint8_t>(note);
    allocate_notes();
    std::copy_n(kept, MAX_NOTE_COLUMNS, note_columns_);
}

void PolySynth::allocate_notes() {
    for (int c = 0; c < voices_; ++c) {
        const uint8_t n = note_columns_[c];
        if (n == 0) continue;
        const int a = 2 * c;
        const int b = 2 * c + 1;
        if (n == RELEASE_NOTE) {
            // The 255 stays pending: every later applied row repeats it.
            if (playing_[a]) voice_pool_[a].note(RELEASE_NOTE);
            if (playing_[b]) voice_pool_[b].note(RELEASE_NOTE);
            continue;
        }
        // The new note goes to the voice not held by the old one. In column 3, a first note takes
        // voice 6; a second releases 6 and takes 7. If 6 is still fading at a third, 6 is released
        // again and 7 is taken over at once.
        if (playing_[a]) {
            voice_pool_[a].note(RELEASE_NOTE);
            voice_pool_[b].note(n);
            playing_[b] = true;
        } else if (playing_[b]) {
            voice_pool_[a].note(n);
            voice_pool_[b].note(RELEASE_NOTE);
            playing_[a] = true;
        } else {
            voice_pool_[a].note(n);
            playing_[a] = true;
        }
        // A started note is cleared, because a row byte of 0 keeps the column's value and the next
        // row would start the note again.
        note_columns_[c] = 0;
    }
}

// The unsplit path: with no values array the voices add straight into the buffer, and from equal
// to count leaves end_split nothing to add.
int PolySynth::render(float* buffer, int frames, float level) {
    int playing[2 * MAX_NOTE_COLUMNS];
    const int count = begin_split(buffer, frames, playing);
    render_voices(playing, 0, count, buffer, nullptr, frames, level, coefficients_);
    return end_split(buffer, frames, count, count, nullptr);
}

// Clears both channels and lists the playing voices in ascending index order, the order in which
// they must be summed. `playing` needs room for 2 * voices_ entries.
int PolySynth::begin_split(float* buffer, int frames, int* playing) {
    std::fill(buffer, buffer + 2 * static_cast<size_t>(std::max(frames, 0)), 0.0f);
    int count = 0;
    for (int i = 0; i < 2 * voices_; ++i) {
        if (playing_[i]) playing[count++] = i;
    }
    return count;
}

void PolySynth::render_voices(const int* playing, int from, int to, float* buffer, double* values, int frames,
                              float level, SweepCoefficients& cache) {
    // A group at a time: the group's voices render side by side, and every
    // sample still gets the voices' values added in index order.
    const size_t stride = static_cast<size_t>(std::max(frames, 0));
    for (int k = from; k < to; k += PolyVoice::GROUP) {
        const int count = std::min(PolyVoice::GROUP, to - k);
        PolyVoice* group[PolyVoice::GROUP];
        double* group_values[PolyVoice::GROUP];
        for (int j = 0; j < count; ++j) {
            group[j] = &voice_pool_[playing[k + j]];
            // The values array starts at position `from`, not at voice 0: with from 4 and 256
            // frames, the voice at position 5 writes from offset 256.
            if (values != nullptr) group_values[j] = values + (k + j - from) * stride;
        }
        PolyVoice::render_group(group, count, buffer, values == nullptr ? nullptr : group_values, frames, level,
                                &cache);
    }
}

// The extra caches are made here, once, so render_part never has to resize the vector. Without
// voices there is nothing to split.
SplitRender* PolySynth::split_render() {
    if (voices_ < 1) return nullptr;
    if (part_caches_.empty()) part_caches_.resize(MAX_PARTS - 1);
    return this;
}

void PolySynth::render_part(int part, int from, int to, float* buffer, double* values, int frames, float level) {
    // Part 0 shares the unsplit render's cache and part n uses entry n - 1, so no two parts write
    // to the same one. Parts above 0 need split_render to have been called.
    SweepCoefficients& cache = part == 0 ? coefficients_ : part_caches_[static_cast<size_t>(part - 1)];
    render_voices(split_playing_, from, to, buffer, values, frames, level, cache);
}

int PolySynth::end_split(float* buffer, int frames, int count, int from, const double* values) {
    // A voice adds nothing from the frame at which it ends; its value there
    // is 0, and adding 0 leaves every sample as it is (a sample is never -0:
    // it starts at +0 and float sums reach 0 only as +0).
    const size_t stride = static_cast<size_t>(std::max(frames, 0));
    // Float sums depend on their order, so the separately kept voices are added one after another
    // in list order, as an unsplit render would.
    for (int j = from; j < count; ++j) {
        const double* v = values + (j - from) * stride;
        for (int i = 0; i < frames; ++i) {
            buffer[2 * i] = static_cast<float>(buffer[2 * i] + v[i]);
            buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] + v[i]);
        }
    }
    // Only now are ended voices dropped, which frees them for allocate_notes. The result is still
    // 1 when the last voice ended during this call.
    for (int i = 0; i < 2 * voices_; ++i) playing_[i] = voice_pool_[i].active();
    return count > 0 ? 1 : 0;
}

}  // namespace zef
