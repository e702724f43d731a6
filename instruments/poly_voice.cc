// One polyphonic voice: oscillators, filter sweep and envelope.
#include "instruments/poly_voice.h"

#include <algorithm>
#include <bit>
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

// The derived values of one render, computed once from the synth's
// parameters, and the voice's state on locals, written back by finish.
struct PolyVoice::Run {
    Run(PolyVoice& voice, float level) {
        const uint8_t* p = voice.synth_->params();
        voice.osc1_gain_ = static_cast<float>(p[PolySynth::VOLUME1] * GAIN_SCALE);
        voice.osc2_gain_ = static_cast<float>(p[PolySynth::VOLUME2] * GAIN_SCALE);
        voice.sweep_increment_ = p[PolySynth::SWEEP_TIME] == 0
                                     ? std::numeric_limits<float>::infinity()
                                     : static_cast<float>((256.0 / p[PolySynth::SWEEP_TIME]) * SWEEP_SECONDS);
        voice.base_cutoff_ = static_cast<float>(p[PolySynth::CUTOFF] * CUTOFF_STEP_HZ);
        voice.filter_resonance_ = static_cast<float>(p[PolySynth::RESONANCE] * BYTE_TO_UNIT);
        voice.sweep_range_ = static_cast<float>(p[PolySynth::SWEEP_DEPTH] * SWEEP_DEPTH_HZ);
        voice.pitch_factor_ = static_cast<float>(std::pow(SEMITONE, (p[PolySynth::PITCH] - 128) * PITCH_STEP));
        osc1_gain = voice.osc1_gain_;
        osc2_gain = voice.osc2_gain_;
        sweep_increment = voice.sweep_increment_;
        base_cutoff = voice.base_cutoff_;
        filter_resonance = voice.filter_resonance_;
        sweep_range = voice.sweep_range_;
        attack_frames = p[PolySynth::ATTACK] * ENVELOPE_STEP_FRAMES;
        decay_frames = p[PolySynth::DECAY] * ENVELOPE_STEP_FRAMES;
        hold_frames = p[PolySynth::HOLD] * HOLD_STEP_FRAMES;
        release_frames = p[PolySynth::RELEASE] * ENVELOPE_STEP_FRAMES;
        sustain = p[PolySynth::SUSTAIN] * BYTE_TO_UNIT;
        sustain_level = static_cast<float>(sustain);
        wave1 = p[PolySynth::WAVE1];
        wave2 = p[PolySynth::WAVE2];
        filter_mode = p[PolySynth::FILTER_MODE];
        sweep_shape = p[PolySynth::SWEEP_SHAPE] * 255u;
        out_level = level;
        increment1 = static_cast<double>(voice.increment1_) * voice.pitch_factor_;
        increment2 = static_cast<double>(voice.increment2_) * voice.pitch_factor_;
        wave = &voice.synth_->wave_table();
        curve = &voice.synth_->curve_table();

        phase1 = voice.phase1_;
        phase2 = voice.phase2_;
        sweep_position = voice.sweep_position_;
        envelope = voice.envelope_;
        attack_count = voice.attack_count_;
        decay_count = voice.decay_count_;
        hold_count = voice.hold_count_;
        release_count = voice.release_count_;
        filter = voice.filter_;
        // Bit patterns, so that the cache never confuses 0.0 with -0.0.
        tuned = voice.tuned_ &&
                std::bit_cast<uint32_t>(voice.tuned_resonance_) == std::bit_cast<uint32_t>(filter_resonance);
        tuned_cutoff = std::bit_cast<uint32_t>(voice.tuned_cutoff_);
    }

    void finish(PolyVoice& voice) const {
        voice.phase1_ = phase1;
        voice.phase2_ = phase2;
        voice.sweep_position_ = sweep_position;
        voice.envelope_ = envelope;
        voice.attack_count_ = attack_count;
        voice.decay_count_ = decay_count;
        voice.hold_count_ = hold_count;
        voice.release_count_ = release_count;
        voice.filter_ = filter;
        voice.tuned_ = tuned;
        voice.tuned_cutoff_ = std::bit_cast<float>(tuned_cutoff);
        voice.tuned_resonance_ = filter_resonance;
    }

    // Frame k. False when the release ran out in this frame: the frame gets
    // nothing and the voice is over (phases and sweep stay as they are).
    // Whether this render may tune the filter. It needs no tune when the
    // filter is off, or when the sweep is over (its position only grows, so
    // the cutoff stays at its base for the whole render): then one tune up
    // front, where the first frame would have made it, stands for all, and
    // the loop has no call in it.
    bool prepare_tunes(int frames) {
        if (filter_mode == 0) return false;
        if (!(sweep_position > 1.0f)) return true;
        const float cutoff = static_cast<float>(base_cutoff + 0.0);
        if (frames > 0 && (!tuned || std::bit_cast<uint32_t>(cutoff) != tuned_cutoff)) {
            filter.tune(cutoff, filter_resonance);
            tuned = true;
            tuned_cutoff = std::bit_cast<uint32_t>(cutoff);
        }
        return false;
    }

    template <bool TUNES, bool VALUES>
    [[gnu::always_inline]] inline bool frame(void* out, int k) {
        const double o1 = wave_sample(*wave, phase1, wave1) * osc1_gain;
        const double o2 = wave_sample(*wave, phase2, wave2) * osc2_gain;
        const float x = static_cast<float>((o1 + o2) * 0.5 * out_level);

        if (TUNES) {
            const double s =
                sweep_position > 1.0f ? 0.0 : curve_sample(*curve, sweep_position, sweep_shape) * sweep_range;
            const float cutoff = static_cast<float>(base_cutoff + s);
            if (!tuned || std::bit_cast<uint32_t>(cutoff) != tuned_cutoff) {
                filter.tune(cutoff, filter_resonance);
                tuned = true;
                tuned_cutoff = std::bit_cast<uint32_t>(cutoff);
            }
        }
        const float y = filter.process(x, filter_mode);

        double g;
        if (release_count > 0) {
            // The level stays frozen; a release byte set to 0 during the
            // release silences the rest of it.
            g = release_frames == 0
                    ? 0.0
                    : static_cast<double>(release_count) / static_cast<double>(release_frames) * envelope;
            release_count -= 1;
            if (release_count == 0) return false;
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
        if constexpr (VALUES) {
            static_cast<double*>(out)[k] = v;
        } else {
            float* buffer = static_cast<float*>(out);
            buffer[2 * k] = static_cast<float>(buffer[2 * k] + v);
            buffer[2 * k + 1] = static_cast<float>(buffer[2 * k + 1] + v);
        }

        sweep_position += sweep_increment;
        phase1 = static_cast<float>(phase1 + increment1);
        if (phase1 > 1.0f) phase1 = phase1 - 1.0f;
        phase2 = static_cast<float>(phase2 + increment2);
        if (phase2 > 1.0f) phase2 = phase2 - 1.0f;
        return true;
    }

    float osc1_gain, osc2_gain, sweep_increment, base_cutoff, filter_resonance, sweep_range;
    uint32_t attack_frames, decay_frames, hold_frames, release_frames;
    double sustain;
    float sustain_level;
    int wave1, wave2, filter_mode;
    uint32_t sweep_shape;
    double out_level, increment1, increment2;
    const WaveTable* wave;
    const CurveTable* curve;

    float phase1, phase2, sweep_position, envelope;
    uint32_t attack_count, decay_count, hold_count, release_count;
    StateVariableFilter filter;
    bool tuned;
    uint32_t tuned_cutoff;
};

template <bool TUNES, bool VALUES>
void PolyVoice::render_frames(Run& run, void* out, int frames) {
    int k = 0;
    for (; k < frames; ++k) {
        if (!run.frame<TUNES, VALUES>(out, k)) {
            active_ = false;
            break;
        }
    }
    if constexpr (VALUES) std::fill(static_cast<double*>(out) + k, static_cast<double*>(out) + frames, 0.0);
}

bool PolyVoice::render(float* buffer, int frames, float level) {
    Run run(*this, level);
    if (run.prepare_tunes(frames)) render_frames<true, false>(run, buffer, frames);
    else render_frames<false, false>(run, buffer, frames);
    run.finish(*this);
    return true;
}

void PolyVoice::render_values(double* values, int frames, float level) {
    Run run(*this, level);
    if (run.prepare_tunes(frames)) render_frames<true, true>(run, values, frames);
    else render_frames<false, true>(run, values, frames);
    run.finish(*this);
}

template <bool A_TUNES, bool B_TUNES, bool VALUES>
void PolyVoice::render_pair_frames(Run& a, PolyVoice& first, Run& b, PolyVoice& second, void* first_out,
                                   void* second_out, int frames) {
    int a_end = frames;
    int b_end = frames;
    bool a_sounds = true;
    bool b_sounds = true;
    for (int k = 0; k < frames && (a_sounds || b_sounds); ++k) {
        if (a_sounds && !a.frame<A_TUNES, VALUES>(first_out, k)) {
            a_sounds = false;
            a_end = k;
            first.active_ = false;
        }
        if (b_sounds && !b.frame<B_TUNES, VALUES>(VALUES ? second_out : first_out, k)) {
            b_sounds = false;
            b_end = k;
            second.active_ = false;
        }
    }
    if constexpr (VALUES) {
        std::fill(static_cast<double*>(first_out) + a_end, static_cast<double*>(first_out) + frames, 0.0);
        std::fill(static_cast<double*>(second_out) + b_end, static_cast<double*>(second_out) + frames, 0.0);
    }
}

template <bool VALUES>
void PolyVoice::render_pair_to(PolyVoice& first, PolyVoice& second, void* first_out, void* second_out, int frames,
                               float level) {
    Run a(first, level);
    Run b(second, level);
    const bool a_tunes = a.prepare_tunes(frames);
    const bool b_tunes = b.prepare_tunes(frames);
    if (a_tunes && b_tunes) render_pair_frames<true, true, VALUES>(a, first, b, second, first_out, second_out, frames);
    else if (a_tunes) render_pair_frames<true, false, VALUES>(a, first, b, second, first_out, second_out, frames);
    else if (b_tunes) render_pair_frames<false, true, VALUES>(a, first, b, second, first_out, second_out, frames);
    else render_pair_frames<false, false, VALUES>(a, first, b, second, first_out, second_out, frames);
    a.finish(first);
    b.finish(second);
}

void PolyVoice::render_pair(PolyVoice& first, PolyVoice& second, float* buffer, int frames, float level) {
    render_pair_to<false>(first, second, buffer, nullptr, frames, level);
}

void PolyVoice::render_pair_values(PolyVoice& first, PolyVoice& second, double* first_values, double* second_values,
                                   int frames, float level) {
    render_pair_to<true>(first, second, first_values, second_values, frames, level);
}

}  // namespace zef
