// The drum synthesizer: tone, blend and noise sections.
#include "instruments/drum_synth.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "dsp/bit_cast.h"
#include "dsp/units.h"

namespace zef {

namespace {

using D = DrumSynth;

// The triggers, the last three columns, leave their section alone with 255
// like any parameter.
constexpr ColumnName COLUMN_NAMES[] = {
    {D::TONE_SWEEP_PITCH, "tone_sweep_pitch"},   {D::TONE_PITCH, "tone_pitch"},
    {D::TONE_SWEEP_TIME, "tone_sweep_time"},     {D::TONE_SWEEP_SHAPE, "tone_sweep_shape"},
    {D::TONE_DECAY_TIME, "tone_decay_time"},     {D::TONE_DECAY_SHAPE, "tone_decay_shape"},
    {D::BLEND_PITCH, "blend_pitch"},             {D::BLEND_MIX, "blend_mix"},
    {D::BLEND_SWEEP_TIME, "blend_sweep_time"},   {D::BLEND_SWEEP_SHAPE, "blend_sweep_shape"},
    {D::BLEND_DECAY_TIME, "blend_decay_time"},   {D::BLEND_DECAY_SHAPE, "blend_decay_shape"},
    {D::NOISE_DECAY_TIME, "noise_decay_time"},   {D::NOISE_DECAY_SHAPE, "noise_decay_shape"},
    {D::TONE_TRIGGER, "tone_trigger"},           {D::BLEND_TRIGGER, "blend_trigger"},
    {D::NOISE_TRIGGER, "noise_trigger"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == D::PARAM_COUNT);

}  // namespace

constinit const DeviceKind DrumSynth::KIND = {
    .type = 1,
    .name = "drum-synth",
    .class_name = "DrumSynth",
    .word = "drum",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::IN_WINDOW,
    .create = [](int row_count, const uint8_t* pattern, int, const DeviceContext& context) -> std::unique_ptr<Device> {
        return std::make_unique<DrumSynth>(row_count, pattern, context);
    },
};

namespace {

// The drum works with the exact ratios, not the synthesizers' float-rounded ones.
constexpr double TRIGGER_SCALE = units::BYTE_STEP_EXACT;      // trigger byte to volume
constexpr double FRAME_SECONDS = units::FRAME_SECONDS_EXACT;  // time byte n: 256 / n steps per second
constexpr double MIX_SCALE = units::BYTE_256TH;               // blend_mix byte to sine share
constexpr double PITCH_STEP_HZ = 21.5;                        // pitch bytes
constexpr double CYCLES_PER_HZ = units::CYCLES_PER_HZ_EXACT;  // one octave down
constexpr uint64_t NEGATIVE_ZERO_BITS = 0x8000000000000000u;  // -0.0, and no other double

// curve_sample of a position that never goes down, looked up again only
// when the position reaches the curve's next step: below it the lookup
// reads the same entry. From 1 on the next step is not a number, so every
// call looks up (and gets 0).
class DecayCurve {
public:
    explicit DecayCurve(uint32_t shape) : shape_(shape) {}
    double at(const CurveTable& curve, float position) {
        if (!(position < next_step_)) {
            value_ = curve_sample(curve, position, shape_);
            next_step_ = next_curve_step(position);
        }
        return value_;
    }

private:
    uint32_t shape_;
    float next_step_ = -std::numeric_limits<float>::infinity();
    double value_ = 0.0;
};

}  // namespace

float DrumSynth::position_step(uint8_t time) {
    if (time == 0) return std::numeric_limits<float>::infinity();
    return static_cast<float>((256.0 / time) * FRAME_SECONDS);
}

DrumSynth::DrumSynth(int row_count, const uint8_t* pattern, const DeviceContext& context)
    : DeviceWithState(row_count, ROW_WIDTH, ROW_WIDTH, pattern),
      wave_(&context.tables->wave),
      curve_(&context.tables->curve),
      noise_source_(context.noise),
      private_noise_(context.tables->noise) {}

void DrumSynth::tick() {
    const uint8_t* row = next_row();
    if (row == nullptr) return;
    apply_row(params_, row, PARAM_COUNT);
}

int DrumSynth::live_sections() const {
    const Param triggers[] = {TONE_TRIGGER, BLEND_TRIGGER, NOISE_TRIGGER};
    int used = 0;
    for (int k = 0; k < row_count() && used != 7; ++k) {
        const uint8_t* row = rows().row(k);
        for (int t = 0; t < 3; ++t) {
            if (row[triggers[t]] != 0 && row[triggers[t]] != NO_CHANGE) used |= 1 << t;
        }
    }
    return used == 0 ? 7 : used;
}

void DrumSynth::play_live(int, int note, int level) {
    const Param triggers[] = {TONE_TRIGGER, BLEND_TRIGGER, NOISE_TRIGGER};
    if (note == 255) {
        // A hit not yet rendered is let go; one sounding rings out.
        for (const Param t : triggers) params_[t] = 0;
        return;
    }
    if (level <= 0) return;
    const int used = live_sections();
    for (int t = 0; t < 3; ++t) {
        if ((used >> t) & 1) params_[triggers[t]] = static_cast<uint8_t>(std::min(level, 255));
    }
}

int DrumSynth::render(float* buffer, int frames, float level) {
    return render_with(buffer, frames, level, *noise_source_);
}

int DrumSynth::render_from(float* buffer, int frames, float level, uint32_t cursor) {
    private_noise_.set_cursor(cursor);
    return render_with(buffer, frames, level, private_noise_);
}

namespace {

class DrumForecast final : public NoiseUser::DrawForecast {
public:
    explicit DrumForecast(const DrumSynth& drum) : counter_(drum) {}
    void tick() override { counter_.tick(); }
    uint32_t render(int frames) override { return counter_.render(frames); }

private:
    DrumDrawCounter counter_;
};

}  // namespace

std::unique_ptr<NoiseUser::DrawForecast> DrumSynth::forecast() const { return std::make_unique<DrumForecast>(*this); }

int DrumSynth::render_with(float* buffer, int frames, float level, NoiseSource& shared_noise) {
    uint8_t* const p = params_;

    // Step 1: triggers, tone, blend, noise. Times, volumes and the mix are
    // taken here; pitches and shapes below, at every render.
    if (p[TONE_TRIGGER] != 0) {
        tone_.volume = static_cast<float>(p[TONE_TRIGGER] * TRIGGER_SCALE);
        tone_.sweep_position = 0.0f;
        tone_.decay_position = 0.0f;
        tone_.phase = 0.0f;
        tone_.sweep_step = position_step(p[TONE_SWEEP_TIME]);
        tone_.decay_step = position_step(p[TONE_DECAY_TIME]);
        p[TONE_TRIGGER] = 0;
    }
    if (p[BLEND_TRIGGER] != 0) {
        blend_.volume = static_cast<float>(p[BLEND_TRIGGER] * TRIGGER_SCALE);
        blend_.phase = 0.0f;
        blend_.sweep_position = 0.0f;
        blend_.decay_position = 0.0f;
        blend_.mix = static_cast<float>(p[BLEND_MIX] * MIX_SCALE);
        blend_.sweep_step = position_step(p[BLEND_SWEEP_TIME]);
        blend_.decay_step = position_step(p[BLEND_DECAY_TIME]);
        p[BLEND_TRIGGER] = 0;
    }
    if (p[NOISE_TRIGGER] != 0) {
        noise_.volume = static_cast<float>(p[NOISE_TRIGGER] * TRIGGER_SCALE);
        noise_.decay_position = 0.0f;
        noise_.decay_step = position_step(p[NOISE_DECAY_TIME]);
        p[NOISE_TRIGGER] = 0;
    }

    // Step 2: pitch constants of this call.
    const float end_pitch = static_cast<float>(p[TONE_PITCH] * PITCH_STEP_HZ);
    const float sweep_span = static_cast<float>(end_pitch - p[TONE_SWEEP_PITCH] * PITCH_STEP_HZ);
    const float blend_pitch = static_cast<float>(p[BLEND_PITCH] * PITCH_STEP_HZ);
    const uint32_t tone_sweep_shape = static_cast<uint32_t>(p[TONE_SWEEP_SHAPE]) << 8;
    const uint32_t tone_decay_shape = static_cast<uint32_t>(p[TONE_DECAY_SHAPE]) << 8;
    const uint32_t blend_sweep_shape = static_cast<uint32_t>(p[BLEND_SWEEP_SHAPE]) << 8;
    const uint32_t blend_decay_shape = static_cast<uint32_t>(p[BLEND_DECAY_SHAPE]) << 8;
    const uint32_t noise_decay_shape = static_cast<uint32_t>(p[NOISE_DECAY_SHAPE]) << 8;
    const double out_level = level;

    // Step 3: the frames, on local copies of the section state.
    const WaveTable& wave = *wave_;
    const CurveTable& curve = *curve_;
    ToneSection t = tone_;
    BlendSection b = blend_;
    NoiseSection n = noise_;
    // The cursor on a local too: the buffer's stores cannot touch it.
    NoiseSource noise = shared_noise;
    const double blend_noise_share = 1.0 - static_cast<double>(b.mix);
    const double blend_sine_share = b.mix;
    // Volumes are never negative, so +0 is the only zero they take.
    const bool tone_silent = t.volume == 0.0f;
    const bool noise_silent = n.volume == 0.0f;
    const bool blend_silent = b.volume == 0.0f;
    const bool noise_only_blend = b.mix == 0.0f;
    // The frames with the silences and the blend's mix as constants of the
    // loop: a section that never sounds costs only what its values' signs
    // and draws need.
    bool sounded = false;
    auto run = [&]<bool TONE_SILENT, bool BLEND_SILENT, bool NOISE_SILENT, bool NOISE_ONLY>() {
        // Each phase's step in cycles: the frequency times CYCLES_PER_HZ,
        // worked out where the frequency changes.
        double tone_cycles = 0.0;
        double blend_cycles = 0.0;
        // Each decay curve's value, kept while the position stays below the
        // next step of the curve (positions only grow within a render).
        DecayCurve tone_decay(tone_decay_shape);
        DecayCurve blend_decay(blend_decay_shape);
        DecayCurve noise_decay(noise_decay_shape);

        for (int i = 0; i < frames; ++i) {
            if ((i & 7) == 0) {
                const float tone_frequency = static_cast<float>(
                    curve_sample(curve, t.sweep_position, tone_sweep_shape) * sweep_span + end_pitch);
                const float blend_frequency =
                    static_cast<float>(curve_sample(curve, b.sweep_position, blend_sweep_shape) * blend_pitch);
                tone_cycles = tone_frequency * CYCLES_PER_HZ;
                blend_cycles = blend_frequency * CYCLES_PER_HZ;
            }

            float out_noise = 0.0f;
            if (n.decay_position <= 1.0f) {
                sounded = true;
                const float v = static_cast<float>((static_cast<double>(noise.noise_sample()) - 0.5) * 2.0);
                out_noise = NOISE_SILENT ? std::copysign(0.0f, v)
                                         : static_cast<float>(noise_decay.at(curve, n.decay_position) * v * n.volume);
            }

            double out_blend = 0.0;
            if (b.decay_position <= 1.0f) {
                sounded = true;
                const float v = static_cast<float>((static_cast<double>(noise.noise_sample()) - 0.5) * 2.0);
                // With no sine share, m is v: 1 * v + 0 * s, and 0 * s is a zero
                // (s is always finite) that leaves v, never 0, as it is.
                const float m = NOISE_ONLY
                                    ? v
                                    : static_cast<float>(blend_noise_share * v +
                                                         blend_sine_share * wave_sample(wave, b.phase, WAVE_SINE));
                out_blend = BLEND_SILENT ? std::copysign(0.0, static_cast<double>(m))
                                         : blend_decay.at(curve, b.decay_position) * m * b.volume;
            }

            // The tone last: its draws are none, and a never-triggered tone needs
            // the others' sum. Such a tone sounds at volume +0, so its value is a
            // zero with the sign of w (the curve is never negative): it can change
            // the frame's sum only when the other two give -0, and only then is w
            // read.
            float out_tone = 0.0f;
            if (t.decay_position <= 1.0f) {
                sounded = true;
                if (!TONE_SILENT) {
                    const float w = static_cast<float>(wave_sample(wave, t.phase, WAVE_SINE));
                    out_tone = static_cast<float>(tone_decay.at(curve, t.decay_position) * w * t.volume);
                } else {
                    const double others = out_blend + out_noise;
                    if (zef::bit_cast<uint64_t>(others) == NEGATIVE_ZERO_BITS) {
                        out_tone = std::copysign(0.0f, static_cast<float>(wave_sample(wave, t.phase, WAVE_SINE)));
                    }
                }
            }

            const float value = static_cast<float>(((out_blend + out_noise) + out_tone) * out_level);
            buffer[2 * i] = value;
            buffer[2 * i + 1] = value;

            t.sweep_position += t.sweep_step;
            t.decay_position += t.decay_step;
            t.phase = static_cast<float>(t.phase + tone_cycles);
            b.sweep_position += b.sweep_step;
            b.decay_position += b.decay_step;
            b.phase = static_cast<float>(b.phase + blend_cycles);
            n.decay_position += n.decay_step;
        }
    };
    const int key = (tone_silent ? 8 : 0) | (blend_silent ? 4 : 0) | (noise_silent ? 2 : 0) | (noise_only_blend ? 1 : 0);
    switch (key) {
        case 0: run.template operator()<false, false, false, false>(); break;
        case 1: run.template operator()<false, false, false, true>(); break;
        case 2: run.template operator()<false, false, true, false>(); break;
        case 3: run.template operator()<false, false, true, true>(); break;
        case 4: run.template operator()<false, true, false, false>(); break;
        case 5: run.template operator()<false, true, false, true>(); break;
        case 6: run.template operator()<false, true, true, false>(); break;
        case 7: run.template operator()<false, true, true, true>(); break;
        case 8: run.template operator()<true, false, false, false>(); break;
        case 9: run.template operator()<true, false, false, true>(); break;
        case 10: run.template operator()<true, false, true, false>(); break;
        case 11: run.template operator()<true, false, true, true>(); break;
        case 12: run.template operator()<true, true, false, false>(); break;
        case 13: run.template operator()<true, true, false, true>(); break;
        case 14: run.template operator()<true, true, true, false>(); break;
        default: run.template operator()<true, true, true, true>(); break;
    }

    tone_ = t;
    blend_ = b;
    noise_ = n;
    shared_noise = noise;
    return sounded ? 1 : 0;
}


DrumDrawCounter::DrumDrawCounter(const DrumSynth& drum)
    : rows_(&drum.rows()),
      cursor_(drum.row_cursor()),
      noise_{drum.noise_section().decay_position, drum.noise_section().decay_step, DrumSynth::NOISE_DECAY_TIME,
             DrumSynth::NOISE_TRIGGER},
      blend_{drum.blend().decay_position, drum.blend().decay_step, DrumSynth::BLEND_DECAY_TIME,
             DrumSynth::BLEND_TRIGGER} {
    std::copy_n(drum.params(), DrumSynth::PARAM_COUNT, params_);
}

void DrumDrawCounter::tick() {
    if (cursor_ >= rows_->row_count()) return;
    apply_row(params_, rows_->row(cursor_++), DrumSynth::PARAM_COUNT);
}

uint32_t DrumDrawCounter::render(int frames) {
    uint32_t draws = 0;
    for (Section* section : {&blend_, &noise_}) {
        Section& sec = *section;
        if (params_[sec.trigger_column] != 0) {
            sec.position = 0.0f;
            sec.step = DrumSynth::position_step(params_[sec.time_column]);
            params_[sec.trigger_column] = 0;
        }
        if (sec.step == 0.0f) {
            // Never triggered: the position stands at 0 and draws every frame.
            if (sec.position <= 1.0f && frames > 0) draws += static_cast<uint32_t>(frames);
            continue;
        }
        // Past 1 the position never returns below it (steps are positive),
        // so the frames after the first silent one need not be stepped.
        int k = 0;
        while (k < frames && sec.position <= 1.0f) {
            sec.position += sec.step;
            ++k;
        }
        draws += static_cast<uint32_t>(k);
    }
    params_[DrumSynth::TONE_TRIGGER] = 0;
    return draws;
}

}  // namespace zef
