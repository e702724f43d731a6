// One polyphonic voice: oscillators, filter sweep and envelope.
#include "instruments/poly_voice.h"

#include <cmath>
#include <limits>

#include "instruments/poly_synth.h"

namespace zef {

namespace {

constexpr int RELEASE_NOTE = 255;
constexpr double GAIN_SCALE = 0.003921568859368563;       // 1/255 in single precision
constexpr double SWEEP_SECONDS = 2.2675736545352265e-05;  // 1/44100 in single precision
constexpr double CUTOFF_STEP_HZ = 86.47058868408203;      // 22050/255 in single precision
constexpr double BYTE_TO_UNIT = 0.00390625;               // 1/256: resonance, sustain
constexpr double SWEEP_DEPTH_HZ = 100.0;
constexpr double CYCLES_PER_HZ = 1.1337868272676133e-05;  // 1/88200 in single precision
constexpr double SEMITONE = 1.0594630943592953;           // 2^(1/12)
constexpr double DETUNE_STEP = 0.0078125;                 // 1/128 semitone
constexpr double PITCH_STEP = 0.10000000149011612;        // 0.1 semitone, in single precision
constexpr uint32_t ENVELOPE_STEP_FRAMES = 441;            // 10 ms
constexpr uint32_t HOLD_STEP_FRAMES = 4410;               // 100 ms

}  // namespace

void PolyVoice::note(int byte) {
    const uint8_t* p = synth_->params();
    if (byte == RELEASE_NOTE) {
        if (release_count_ == 0) release_count_ = p[PolySynth::RELEASE] * ENVELOPE_STEP_FRAMES;
        return;
    }
    release_count_ = 0;
    const double f = note_frequency(synth_->pitch_table(), byte);
    increment1_ = static_cast<float>(f * CYCLES_PER_HZ);
    const double r = std::pow(SEMITONE, (p[PolySynth::DETUNE] - 128) * DETUNE_STEP);
    increment2_ = static_cast<float>(static_cast<float>(f * r) * CYCLES_PER_HZ);
    phase1_ = 0.0f;
    phase2_ = 0.0f;
    sweep_position_ = 0.0f;
    attack_count_ = 0;
    decay_count_ = 0;
    hold_count_ = 0;
    envelope_ = 0.0f;
    active_ = true;
    filter_.reset();
}

bool PolyVoice::render(float* buffer, int frames, float level) {
    const uint8_t* p = synth_->params();

    // Derived once per call from the synth's current parameters.
    osc1_gain_ = static_cast<float>(p[PolySynth::VOLUME1] * GAIN_SCALE);
    osc2_gain_ = static_cast<float>(p[PolySynth::VOLUME2] * GAIN_SCALE);
    sweep_increment_ = p[PolySynth::SWEEP_TIME] == 0
                           ? std::numeric_limits<float>::infinity()
                           : static_cast<float>((256.0 / p[PolySynth::SWEEP_TIME]) * SWEEP_SECONDS);
    base_cutoff_ = static_cast<float>(p[PolySynth::CUTOFF] * CUTOFF_STEP_HZ);
    filter_resonance_ = static_cast<float>(p[PolySynth::RESONANCE] * BYTE_TO_UNIT);
    sweep_range_ = static_cast<float>(p[PolySynth::SWEEP_DEPTH] * SWEEP_DEPTH_HZ);
    pitch_factor_ = static_cast<float>(std::pow(SEMITONE, (p[PolySynth::PITCH] - 128) * PITCH_STEP));
    const uint32_t attack_frames = p[PolySynth::ATTACK] * ENVELOPE_STEP_FRAMES;
    const uint32_t decay_frames = p[PolySynth::DECAY] * ENVELOPE_STEP_FRAMES;
    const uint32_t hold_frames = p[PolySynth::HOLD] * HOLD_STEP_FRAMES;
    const uint32_t release_frames = p[PolySynth::RELEASE] * ENVELOPE_STEP_FRAMES;
    const double sustain = p[PolySynth::SUSTAIN] * BYTE_TO_UNIT;
    const float sustain_level = static_cast<float>(sustain);
    const int wave1 = p[PolySynth::WAVE1];
    const int wave2 = p[PolySynth::WAVE2];
    const int filter_mode = p[PolySynth::FILTER_MODE];
    const uint32_t sweep_shape = p[PolySynth::SWEEP_SHAPE] * 255u;
    const double out_level = level;
    const double increment1 = static_cast<double>(increment1_) * pitch_factor_;
    const double increment2 = static_cast<double>(increment2_) * pitch_factor_;
    const WaveTable& wave = synth_->wave_table();
    const CurveTable& curve = synth_->curve_table();

    // Hoisted state, written back at the end (or when the voice ends).
    float phase1 = phase1_;
    float phase2 = phase2_;
    float sweep_position = sweep_position_;
    float envelope = envelope_;
    uint32_t attack_count = attack_count_;
    uint32_t decay_count = decay_count_;
    uint32_t hold_count = hold_count_;
    uint32_t release_count = release_count_;
    StateVariableFilter filter = filter_;

    for (int k = 0; k < frames; ++k) {
        const double o1 = wave_sample(wave, phase1, wave1) * osc1_gain_;
        const double o2 = wave_sample(wave, phase2, wave2) * osc2_gain_;
        const float x = static_cast<float>((o1 + o2) * 0.5 * out_level);

        if (filter_mode != 0) {
            const double s =
                sweep_position > 1.0f ? 0.0 : curve_sample(curve, sweep_position, sweep_shape) * sweep_range_;
            filter.tune(static_cast<float>(base_cutoff_ + s), filter_resonance_);
        }
        const float y = filter.process(x, filter_mode);

        double g;
        if (release_count > 0) {
            // The level stays frozen; a release byte set to 0 during the
            // release silences the rest of it.
            g = release_frames == 0 ? 0.0
                                    : static_cast<double>(release_count) / static_cast<double>(release_frames) *
                                          envelope;
            release_count -= 1;
            if (release_count == 0) {
                active_ = false;
                break;
            }
        } else if (attack_count < attack_frames) {
            envelope = static_cast<float>(static_cast<double>(attack_count) / static_cast<double>(attack_frames));
            attack_count += 1;
            g = envelope;
        } else if (decay_count < decay_frames) {
            envelope = static_cast<float>(
                sustain + (1.0 - static_cast<double>(decay_count) / static_cast<double>(decay_frames)) * (1.0 - sustain));
            decay_count += 1;
            g = envelope;
        } else if (hold_count <= hold_frames) {
            envelope = sustain_level;
            hold_count += 1;
            g = sustain_level;
        } else {
            envelope = sustain_level;
            release_count = release_frames;
            g = sustain_level;
        }

        const double v = y * g;
        buffer[2 * k] = static_cast<float>(buffer[2 * k] + v);
        buffer[2 * k + 1] = static_cast<float>(buffer[2 * k + 1] + v);

        sweep_position += sweep_increment_;
        phase1 = static_cast<float>(phase1 + increment1);
        if (phase1 > 1.0f) phase1 = phase1 - 1.0f;
        phase2 = static_cast<float>(phase2 + increment2);
        if (phase2 > 1.0f) phase2 = phase2 - 1.0f;
    }

    phase1_ = phase1;
    phase2_ = phase2;
    sweep_position_ = sweep_position;
    envelope_ = envelope;
    attack_count_ = attack_count;
    decay_count_ = decay_count;
    hold_count_ = hold_count;
    release_count_ = release_count;
    filter_ = filter;
    return true;
}

}  // namespace zef
