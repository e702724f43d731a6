// The drum synthesizer (channel type 1): three one-shot sections, tone,
// blend and noise, each with its own trigger, volume and decay.
#pragma once

#include <cstdint>

#include "dsp/tables.h"
#include "engine/capabilities.h"
#include "engine/device.h"
#include "engine/device_kind.h"

namespace zef {

class DrumSynth final : public DeviceWithState<DrumSynth>, public NoiseUser {
public:
    // Channel type 1.
    static const DeviceKind KIND;

    // Parameter bytes, one per row column.
    enum Param : int {
        TONE_SWEEP_PITCH = 0,
        TONE_PITCH = 1,
        TONE_SWEEP_TIME = 2,
        TONE_SWEEP_SHAPE = 3,
        TONE_DECAY_TIME = 4,
        TONE_DECAY_SHAPE = 5,
        BLEND_PITCH = 6,
        BLEND_MIX = 7,
        BLEND_SWEEP_TIME = 8,
        BLEND_SWEEP_SHAPE = 9,
        BLEND_DECAY_TIME = 10,
        BLEND_DECAY_SHAPE = 11,
        NOISE_DECAY_TIME = 12,
        NOISE_DECAY_SHAPE = 13,
        TONE_TRIGGER = 14,
        BLEND_TRIGGER = 15,
        NOISE_TRIGGER = 16,
        PARAM_COUNT = 17,
    };
    static constexpr int ROW_WIDTH = PARAM_COUNT;

    struct ToneSection {
        float volume = 0.0f;
        float phase = 0.0f;
        float sweep_position = 0.0f;
        float sweep_step = 0.0f;
        float decay_position = 0.0f;
        float decay_step = 0.0f;

        static constexpr auto state_fields() {
            using T = ToneSection;
            return state_list(&T::volume, &T::phase, &T::sweep_position, &T::sweep_step, &T::decay_position,
                              &T::decay_step);
        }
    };
    struct BlendSection {
        float volume = 0.0f;
        float phase = 0.0f;
        float sweep_position = 0.0f;
        float sweep_step = 0.0f;
        float decay_position = 0.0f;
        float decay_step = 0.0f;
        float mix = 0.0f;

        static constexpr auto state_fields() {
            using B = BlendSection;
            return state_list(&B::volume, &B::phase, &B::sweep_position, &B::sweep_step, &B::decay_position,
                              &B::decay_step, &B::mix);
        }
    };
    struct NoiseSection {
        float volume = 0.0f;
        float decay_position = 0.0f;
        float decay_step = 0.0f;

        static constexpr auto state_fields() {
            using N = NoiseSection;
            return state_list(&N::volume, &N::decay_position, &N::decay_step);
        }
    };

    // `pattern`: row_count * 17 column-major bytes. Takes the shared tables
    // and the song's noise cursor from `context`.
    DrumSynth(int row_count, const uint8_t* pattern, const DeviceContext& context);

    void tick() override;
    int render(float* buffer, int frames, float level) override;
    // render with every draw taken from `noise` instead of the song's
    // cursor: lets a drum render on another thread once the position of its
    // draws in the shared sequence is known (DrumDrawCounter).
    int render_with(float* buffer, int frames, float level, NoiseSource& noise);

    NoiseUser* noise_user() override { return this; }
    // A live hit triggers, at its level, every section that the pattern
    // triggers somewhere (all three when it triggers none); 255 lets go of
    // a hit not yet rendered.
    int live_columns() const override { return 1; }
    void play_live(int column, int note, int level) override;
    // The sections that the pattern triggers somewhere: 1 tone, 2 blend,
    // 4 noise; what a live hit triggers (all three for none).
    int live_sections() const;
    std::unique_ptr<DrawForecast> forecast() const override;
    int render_from(float* buffer, int frames, float level, uint32_t cursor) override;

    // The per-frame position step of a time byte; 0 gives an infinite step,
    // so the sweep or decay is over after one frame.
    static float position_step(uint8_t time);

    const uint8_t* params() const { return params_; }
    const ToneSection& tone() const { return tone_; }
    const BlendSection& blend() const { return blend_; }
    const NoiseSection& noise_section() const { return noise_; }

    // A restored state keeps drawing from this song's cursor.
    NoiseSource* bindings() const { return noise_source_; }
    void rebind(NoiseSource* noise) { noise_source_ = noise; }

    // The tables and the song's noise are shared; the private cursor is set
    // at the start of each render_from.
    static constexpr auto state_fields() {
        using D = DrumSynth;
        return state_list(state_base<DeviceWithState>, state_base<NoiseUser>, &D::params_, &D::tone_, &D::blend_,
                          &D::noise_, unlisted(&D::wave_), unlisted(&D::curve_), unlisted(&D::noise_source_),
                          unlisted(&D::private_noise_));
    }

private:
    uint8_t params_[PARAM_COUNT] = {};
    ToneSection tone_;
    BlendSection blend_;
    NoiseSection noise_;
    const WaveTable* wave_;
    const CurveTable* curve_;
    NoiseSource* noise_source_;
    NoiseSource private_noise_;  // for render_from
};

// Follows a drum's rows and its noise and blend decay positions exactly as
// tick and render move them, to tell ahead of the render how many noise
// values each render draws. A section draws one value in every frame in
// which its decay position is at most 1; positions only grow between
// triggers, so the drawing frames are a prefix of the render and the count
// never depends on the values drawn.
class DrumDrawCounter {
public:
    // Starts from the drum's present state.
    explicit DrumDrawCounter(const DrumSynth& drum);

    void tick();
    // The draws of a render of `frames` frames; moves on as the render does.
    uint32_t render(int frames);

private:
    struct Section {
        float position;
        float step;
        uint8_t time_column;
        uint8_t trigger_column;
    };

    const PatternRows* rows_;
    int cursor_;
    uint8_t params_[DrumSynth::PARAM_COUNT];
    Section noise_;
    Section blend_;
};

}  // namespace zef
