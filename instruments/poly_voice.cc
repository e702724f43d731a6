// One polyphonic voice: oscillators, filter sweep and envelope.
#include "instruments/poly_voice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/bit_cast.h"
#include "dsp/units.h"
#include "instruments/poly_synth.h"
#include "instruments/voice_lanes.h"

namespace zef {

namespace {

constexpr int RELEASE_NOTE = 255;
constexpr double GAIN_SCALE = units::BYTE_STEP_F32;
constexpr double SWEEP_SECONDS = units::FRAME_SECONDS_F32;
constexpr double CUTOFF_STEP_HZ = units::CUTOFF_STEP_HZ_F32;
constexpr double BYTE_TO_UNIT = units::BYTE_256TH;  // resonance, sustain
constexpr double SWEEP_DEPTH_HZ = units::SWEEP_DEPTH_HZ;
constexpr double CYCLES_PER_HZ = units::CYCLES_PER_HZ_F32;
constexpr double SEMITONE = units::SEMITONE;
constexpr double DETUNE_STEP = units::DETUNE_STEP;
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
    Run() = default;
    Run(PolyVoice& voice, float level, SweepCoefficients* coefficients) : cache(coefficients) {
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
        half_level = 0.5 * out_level;
        increment1 = static_cast<double>(voice.increment1_) * voice.pitch_factor_;
        increment2 = static_cast<double>(voice.increment2_) * voice.pitch_factor_;
        wave = &voice.synth_->wave_table();
        widen_tables();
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
                bit_cast<uint32_t>(voice.tuned_resonance_) == bit_cast<uint32_t>(filter_resonance);
        tuned_cutoff = bit_cast<uint32_t>(voice.tuned_cutoff_);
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
        voice.tuned_cutoff_ = bit_cast<float>(tuned_cutoff);
        voice.tuned_resonance_ = filter_resonance;
    }

    // The filter's tune to `cutoff` at the present sweep position.
    void tune(float cutoff) {
        if (cache == nullptr) {
            filter.tune(cutoff, filter_resonance);
            return;
        }
        filter.coefficient = cache->coefficient(sweep_step(sweep_position), cutoff);
        filter.damping = StateVariableFilter::damping_for(filter_resonance);
    }

    // A tune to `cutoff` unless the last one was to the same cutoff (bits
    // compared, so that 0.0 and -0.0 stay apart).
    void retune(float cutoff) {
        const uint32_t bits = bit_cast<uint32_t>(cutoff);
        if (tuned && bits == tuned_cutoff) return;
        tune(cutoff);
        tuned = true;
        tuned_cutoff = bits;
    }

    // Whether this render may tune the filter. It needs no tune when the
    // filter is off, or when the sweep is over (its position only grows, so
    // the cutoff stays at its base for the whole render): then one tune up
    // front, where the first frame would have made it, stands for all, and
    // the loop has no call in it.
    bool prepare_tunes(int frames) {
        if (filter_mode == 0) return false;
        if (!(sweep_position > 1.0f)) return true;
        if (frames > 0) retune(static_cast<float>(base_cutoff + 0.0));
        return false;
    }

    // Frame k. False when the release ran out in this frame: the frame gets
    // nothing and the voice is over (phases and sweep stay as they are).
    // With IN_RANGE the phases are in [0, 1] (fits_lanes) and the
    // oscillators read the widened tables, as the lanes do.
    template <bool TUNES, bool VALUES, bool IN_RANGE = false>
    [[gnu::always_inline]] inline bool frame(void* out, int k) {
        double o1, o2;
        if constexpr (IN_RANGE) {
            o1 = table_sample(table1, wave1 == WAVE_SQUARE, phase1) * osc1_gain;
            o2 = table_sample(table2, wave2 == WAVE_SQUARE, phase2) * osc2_gain;
        } else {
            o1 = wave_sample(*wave, phase1, wave1) * osc1_gain;
            o2 = wave_sample(*wave, phase2, wave2) * osc2_gain;
        }
        // As (o1 + o2) * 0.5 * out_level: halving the sum is exact (a sum
        // of two products of floats is 0 or far above the smallest normal
        // doubles), so both round the same exact product once.
        const float x = static_cast<float>((o1 + o2) * half_level);

        // The cutoff changes only where the sweep position enters the next
        // step of the curve (or leaves it): until then the tune is done.
        if (TUNES && sweep_position >= next_step) {
            retune(sweep_position < 1.0f && cache != nullptr
                       ? bit_cast<float>(cache->cutoff_bits(*curve, sweep_position, sweep_shape, sweep_range, base_cutoff))
                       : sweep_cutoff(*curve, sweep_position, sweep_shape, sweep_range, base_cutoff));
            next_step = next_curve_step(sweep_position);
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

    // wave_sample of a phase in [0, 1], from the widened entries of the
    // table: entries i and i + 1 without wrapping the index.
    static double table_sample(const double* entries, bool square, float phase) {
        const double p = phase;
        if (square) return p - static_cast<double>(static_cast<int>(p)) >= 0.5 ? -1.0 : 1.0;
        const double scaled = p * 2048.0;
        const int i = static_cast<int>(scaled);
        const double a = entries[i];
        const double b = entries[i + 1];
        const float v = static_cast<float>(a + (b - a) * (scaled - static_cast<double>(i)));
        return static_cast<double>(v) + static_cast<double>(DENORMAL_GUARD);
    }

    void widen_tables() {
        auto table = [&](int waveform) {
            return wave->widened[waveform < 0 || waveform > WAVE_SILENCE ? WAVE_SILENCE : waveform];
        };
        table1 = table(wave1);
        table2 = table(wave2);
    }

    // The lanes take phases in [0, 1] and increments in [0, 1): the phases
    // then stay in [0, 1].
    bool fits_lanes() const {
        return phase1 >= 0.0f && phase1 <= 1.0f && phase2 >= 0.0f && phase2 <= 1.0f && increment1 >= 0.0 &&
               increment1 < 1.0 && increment2 >= 0.0 && increment2 < 1.0;
    }

    LaneParams lane_params() const {
        LaneParams p;
        p.wave1 = table1;
        p.wave2 = table2;
        p.square1 = wave1 == WAVE_SQUARE;
        p.square2 = wave2 == WAVE_SQUARE;
        p.osc1_gain = osc1_gain;
        p.osc2_gain = osc2_gain;
        p.out_level = out_level;
        p.filter_mode = filter_mode;
        p.curve = curve;
        p.sweep_shape = sweep_shape;
        p.sweep_increment = sweep_increment;
        p.base_cutoff = base_cutoff;
        p.filter_resonance = filter_resonance;
        p.cache = cache;
        p.sweep_range = sweep_range;
        p.attack_frames = attack_frames;
        p.decay_frames = decay_frames;
        p.hold_frames = hold_frames;
        p.release_frames = release_frames;
        p.sustain = sustain;
        p.sustain_level = sustain_level;
        return p;
    }

    void to_lane(LaneState& s, int j) const {
        s.phase1[j] = phase1;
        s.phase2[j] = phase2;
        s.increment1[j] = increment1;
        s.increment2[j] = increment2;
        s.sweep_position[j] = sweep_position;
        s.envelope[j] = envelope;
        s.attack_count[j] = attack_count;
        s.decay_count[j] = decay_count;
        s.hold_count[j] = hold_count;
        s.release_count[j] = release_count;
        s.coefficient[j] = filter.coefficient;
        s.damping[j] = filter.damping;
        s.low[j] = filter.low;
        s.high[j] = filter.high;
        s.band[j] = filter.band;
        s.notch[j] = filter.notch;
        s.spare_output[j] = filter.spare_output;
        s.tuned[j] = tuned;
        s.tuned_cutoff[j] = tuned_cutoff;
    }

    void from_lane(const LaneState& s, int j) {
        phase1 = static_cast<float>(s.phase1[j]);
        phase2 = static_cast<float>(s.phase2[j]);
        sweep_position = static_cast<float>(s.sweep_position[j]);
        envelope = static_cast<float>(s.envelope[j]);
        attack_count = static_cast<uint32_t>(s.attack_count[j]);
        decay_count = static_cast<uint32_t>(s.decay_count[j]);
        hold_count = static_cast<uint32_t>(s.hold_count[j]);
        release_count = static_cast<uint32_t>(s.release_count[j]);
        filter.coefficient = static_cast<float>(s.coefficient[j]);
        filter.damping = static_cast<float>(s.damping[j]);
        filter.low = static_cast<float>(s.low[j]);
        filter.high = static_cast<float>(s.high[j]);
        filter.band = static_cast<float>(s.band[j]);
        filter.notch = static_cast<float>(s.notch[j]);
        tuned = s.tuned[j];
        tuned_cutoff = s.tuned_cutoff[j];
    }

    float osc1_gain, osc2_gain, sweep_increment, base_cutoff, filter_resonance, sweep_range;
    uint32_t attack_frames, decay_frames, hold_frames, release_frames;
    double sustain;
    float sustain_level;
    int wave1, wave2, filter_mode;
    uint32_t sweep_shape;
    double out_level, half_level, increment1, increment2;
    const WaveTable* wave;
    const double* table1;  // the widened entries of each oscillator's waveform
    const double* table2;
    const CurveTable* curve;
    SweepCoefficients* cache = nullptr;  // null: every tune computes its sine

    float phase1, phase2, sweep_position, envelope;
    uint32_t attack_count, decay_count, hold_count, release_count;
    StateVariableFilter filter;
    bool tuned;
    uint32_t tuned_cutoff;
    float next_step = -std::numeric_limits<float>::infinity();  // the first frame always tunes
};

template <bool TUNES, bool VALUES>
void PolyVoice::render_frames(Run& run, void* out, int frames) {
    int k = 0;
    if (run.fits_lanes()) {
        for (; k < frames; ++k) {
            if (!run.frame<TUNES, VALUES, true>(out, k)) {
                active_ = false;
                break;
            }
        }
    } else {
        for (; k < frames; ++k) {
            if (!run.frame<TUNES, VALUES>(out, k)) {
                active_ = false;
                break;
            }
        }
    }
    if constexpr (VALUES) std::fill(static_cast<double*>(out) + k, static_cast<double*>(out) + frames, 0.0);
}

bool PolyVoice::render(float* buffer, int frames, float level, SweepCoefficients* cache) {
    Run run(*this, level, cache);
    if (run.prepare_tunes(frames)) render_frames<true, false>(run, buffer, frames);
    else render_frames<false, false>(run, buffer, frames);
    run.finish(*this);
    return true;
}

void PolyVoice::render_values(double* values, int frames, float level, SweepCoefficients* cache) {
    Run run(*this, level, cache);
    if (run.prepare_tunes(frames)) render_frames<true, true>(run, values, frames);
    else render_frames<false, true>(run, values, frames);
    run.finish(*this);
}

namespace {

// The frame of `run` at k, with the tunes the render was prepared for.
template <bool VALUES>
bool run_frame(auto& run, bool tunes, void* out, int k) {
    return tunes ? run.template frame<true, VALUES>(out, k) : run.template frame<false, VALUES>(out, k);
}

}  // namespace

// The lanes keep each voice's state in the Run that a render of that voice
// alone would use; between lane stretches the Runs are the truth.
void PolyVoice::render_group(PolyVoice* const* voices, int count, float* buffer, double* const* values, int frames,
                             float level, SweepCoefficients* cache) {
    // A voice alone goes into the lanes too, where there are lanes: packed,
    // its two oscillators share a register, which beats its own loop.
    if (frames <= 0 || (count == 1 && !voices[0]->synth_->voice_lanes())) {
        for (int i = 0; i < count; ++i) {
            if (values == nullptr) voices[i]->render(buffer, frames, level, cache);
            else voices[i]->render_values(values[i], frames, level, cache);
        }
        return;
    }
    count = std::min(count, GROUP);
    Run runs[GROUP];
    bool tunes[GROUP];
    int live[GROUP];  // the voices still sounding, in order
    int lanes = 0;
    for (int i = 0; i < count; ++i) {
        runs[i] = Run(*voices[i], level, cache);
        tunes[i] = runs[i].prepare_tunes(frames);
        live[lanes++] = i;
    }
    auto out_of = [&](int i) -> void* { return values == nullptr ? static_cast<void*>(buffer) : values[i]; };
    auto end_voice = [&](int i, int k) {
        voices[i]->active_ = false;
        if (values != nullptr) std::fill(values[i] + k, values[i] + frames, 0.0);
    };
    auto frame = [&](int i, int k) {
        return values == nullptr ? run_frame<false>(runs[i], tunes[i], out_of(i), k)
                                 : run_frame<true>(runs[i], tunes[i], out_of(i), k);
    };

    LaneParams params = runs[0].lane_params();
    int k = 0;
    while (k < frames && lanes > 0 && voices[0]->synth_->voice_lanes()) {
        bool fits = true;
        params.tunes = false;
        for (int j = 0; j < lanes; ++j) {
            fits = fits && runs[live[j]].fits_lanes();
            params.tunes = params.tunes || tunes[live[j]];
        }
        if (!fits) break;
        LaneState state;
        double* lane_values[VOICE_LANES] = {};
        for (int j = 0; j < VOICE_LANES; ++j) {
            const int i = live[j % lanes];
            runs[i].to_lane(state, j);
            if (values != nullptr) lane_values[j] = values[i];
        }
        LaneOutput out;
        out.buffer = buffer;
        if (values != nullptr) out.values = lane_values;
        k = render_lanes(params, state, lanes, out, k, frames);
        for (int j = 0; j < lanes; ++j) runs[live[j]].from_lane(state, j);
        if (k == frames) break;
        // A release runs out in frame k: each voice renders it on its own.
        int kept = 0;
        for (int j = 0; j < lanes; ++j) {
            const int i = live[j];
            if (frame(i, k)) live[kept++] = i;
            else end_voice(i, k);
        }
        lanes = kept;
        ++k;
    }
    // Voices the lanes cannot take (a phase or increment out of their
    // range, or no vector unit for them) go on one at a time.
    for (int j = 0; j < lanes && k < frames; ++j) {
        const int i = live[j];
        for (int f = k; f < frames; ++f) {
            if (!frame(i, f)) {
                end_voice(i, f);
                break;
            }
        }
    }
    for (int i = 0; i < count; ++i) runs[i].finish(*voices[i]);
}

}  // namespace zef
