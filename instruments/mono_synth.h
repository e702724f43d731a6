// The monophonic synthesizer (channel type 3): one playing voice and a copy
// of the previous one that fades out over 600 frames at every note event.
#pragma once

#include <cstdint>

#include "dsp/state_variable_filter.h"
#include "dsp/tables.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

// One voice: the parameter bytes it plays with, its oscillators, sweep,
// fades and filter. A plain record with no pointers: the synth copies it
// whole, filter state included.
struct MonoVoice {
    enum Param : int {
        WAVE1 = 0,
        WAVE2 = 1,
        VOLUME1 = 2,
        VOLUME2 = 3,
        DETUNE = 4,
        FILTER_MODE = 5,
        CUTOFF = 6,
        RESONANCE = 7,
        SWEEP_TIME = 8,
        SWEEP_DEPTH = 9,
        PARAM_COUNT = 10,
    };

    uint8_t params[PARAM_COUNT];
    float increment1;
    double phase1;
    float increment2;
    double phase2;
    float sweep_position;
    float sweep_increment;
    float osc1_gain;
    float osc2_gain;
    float base_cutoff;
    float filter_resonance;
    float sweep_range;
    uint32_t fade_in_count;
    uint32_t fade_out_count;
    int32_t active;
    StateVariableFilter filter;
    // The bit patterns of the arguments of the filter's last tune (when
    // `tuned`): a tune with the same ones would change nothing, so it is
    // skipped.
    int32_t tuned;
    uint32_t tuned_cutoff;
    uint32_t tuned_resonance;

    static constexpr auto state_fields() {
        using V = MonoVoice;
        return state_list(&V::params, &V::increment1, &V::phase1, &V::increment2, &V::phase2, &V::sweep_position,
                          &V::sweep_increment, &V::osc1_gain, &V::osc2_gain, &V::base_cutoff, &V::filter_resonance,
                          &V::sweep_range, &V::fade_in_count, &V::fade_out_count, &V::active, &V::filter, &V::tuned,
                          &V::tuned_cutoff, &V::tuned_resonance);
    }
};

class MonoSynth final : public DeviceWithState<MonoSynth> {
public:
    // Channel type 3.
    static const DeviceKind KIND;

    static constexpr int ROW_WIDTH = 11;
    static constexpr int NOTE_COLUMN = 10;
    static constexpr uint32_t FADE_OUT_FRAMES = 600;
    static constexpr uint32_t FADE_IN_FRAMES = 60;

    // `pattern`: row_count * 11 column-major bytes.
    MonoSynth(int row_count, const uint8_t* pattern, const DeviceContext& context);

    void tick() override;
    int render(float* buffer, int frames, float level) override;
    // A live note is the row's note event; 255 fades the voice out.
    int live_columns() const override { return 1; }
    void play_live(int, int note, int) override {
        if (note > 0) pending_note_ = note;
    }

    const MonoVoice& playing_voice() const { return playing_voice_; }
    const MonoVoice& fading_voice() const { return fading_voice_; }
    int32_t pending_note() const { return pending_note_; }
    const PitchTable& pitch_table() const { return pitch_table_; }

    // The pitch table is the same in every mono synth; the tables are shared.
    static constexpr auto state_fields() {
        using M = MonoSynth;
        return state_list(state_base<DeviceWithState>, &M::playing_voice_, &M::fading_voice_, &M::pending_note_,
                          unlisted(&M::pitch_table_), unlisted(&M::wave_), unlisted(&M::curve_));
    }

private:
    // Adds one frame of `voice` to both floats of `frame`.
    // One frame of `voice` added to both sides of `frame`. `next_step` is
    // where the voice's sweep next changes its cutoff: -infinity at the
    // start of a render, then kept up by the frames.
    void voice_frame(MonoVoice& voice, float* frame, double level, float& next_step) const;

    MonoVoice playing_voice_;
    MonoVoice fading_voice_;
    int32_t pending_note_ = 255;
    PitchTable pitch_table_;
    const WaveTable* wave_;
    const CurveTable* curve_;
};

}  // namespace zef
