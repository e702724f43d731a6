// The polyphonic synthesizer: parameters, note allocation over voice pairs,
// and the sum of its voices.
#include "instruments/poly_synth.h"

#include <algorithm>

namespace zef {

namespace {

constexpr uint8_t RELEASE_NOTE = 255;

int limited_voices(int voices) { return std::clamp(voices, 0, PolySynth::MAX_NOTE_COLUMNS); }

}  // namespace

PolySynth::PolySynth(int row_count, const uint8_t* pattern, int voices, const DeviceContext& context)
    : Device(row_count, PARAM_COUNT + limited_voices(voices), ROW_STRIDE, pattern),
      voices_(limited_voices(voices)),
      wave_(&context.tables->wave),
      curve_(&context.tables->curve) {
    build_pitch_table(pitch_table_);
    voice_pool_.reserve(static_cast<size_t>(2 * voices_));
    for (int i = 0; i < 2 * voices_; ++i) voice_pool_.emplace_back(*this);
}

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
        note_columns_[c] = 0;
    }
}

int PolySynth::render(float* buffer, int frames, float level) {
    std::fill(buffer, buffer + 2 * static_cast<size_t>(std::max(frames, 0)), 0.0f);
    bool rendered = false;
    const int count = 2 * voices_;
    for (int i = 0; i < count; ++i) {
        if (playing_[i]) {
            voice_pool_[i].render(buffer, frames, level);
            rendered = true;
        }
        playing_[i] = voice_pool_[i].active();
    }
    return rendered ? 1 : 0;
}

}  // namespace zef
