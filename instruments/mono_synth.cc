// The monophonic synthesizer and its hand-over to the fading voice.
#include "instruments/mono_synth.h"

#include <cmath>
#include <iterator>
#include <limits>

#include "dsp/bit_cast.h"
#include "dsp/units.h"
#include "engine/value_names.h"

namespace zef {

namespace {

using P = MonoVoice::Param;

// Entries stand in the order of MonoVoice::Param, so a new parameter needs its enum value and its
// entry at the same place. The note column is left out here and declared through note_columns
// instead.
constexpr ColumnName COLUMN_NAMES[] = {
    {P::WAVE1, "wave1", WAVEFORM_NAMES},
    {P::WAVE2, "wave2", WAVEFORM_NAMES},
    {P::VOLUME1, "volume1"},
    {P::VOLUME2, "volume2"},
    {P::DETUNE, "detune"},
    {P::FILTER_MODE, "filter_mode", FILTER_MODE_NAMES},
    {P::CUTOFF, "cutoff"},
    {P::RESONANCE, "resonance"},
    {P::SWEEP_TIME, "sweep_time"},
    {P::SWEEP_DEPTH, "sweep_depth"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == P::PARAM_COUNT);
// The note sits directly after the parameters, so applying PARAM_COUNT columns of a row never
// touches it.
static_assert(MonoSynth::NOTE_COLUMN == P::PARAM_COUNT && MonoSynth::ROW_WIDTH == P::PARAM_COUNT + 1);

}  // namespace

// The note column follows the parameters.
constinit const DeviceKind MonoSynth::KIND = {
    .type = 3,
    .name = "mono-synth",
    .class_name = "MonoSynth",
    .word = "mono",
    .params = COLUMN_NAMES,
    .note_columns = 1,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::IN_WINDOW,
    .create = [](int row_count, const uint8_t* pattern, int, const DeviceContext& context) -> std::unique_ptr<Device> {
        return std::make_unique<MonoSynth>(row_count, pattern, context);
    },
};

namespace {

// These ratios are rounded to single precision but held as doubles; putting the exact ones in
// their place would alter the low bits of the output.
constexpr double GAIN_SCALE = units::BYTE_STEP_F32;
constexpr double SWEEP_SECONDS = units::FRAME_SECONDS_F32;
constexpr double CUTOFF_STEP_HZ = units::CUTOFF_STEP_HZ_F32;
constexpr double RESONANCE_SCALE = units::BYTE_256TH;
constexpr double SWEEP_DEPTH_HZ = units::SWEEP_DEPTH_HZ;
constexpr double CYCLES_PER_HZ = units::CYCLES_PER_HZ_F32;
constexpr double SEMITONE = units::SEMITONE;
constexpr double DETUNE_STEP = units::DETUNE_STEP;
constexpr double FADE_OUT_STEP = 0.0016666667070239782;    // 1/600 in single precision
constexpr double FADE_IN_STEP = 0.01666666753590107;       // 1/60 in single precision
constexpr uint32_t SWEEP_SHAPE = 65535;                    // the root curve
constexpr double CUTOFF_LIMIT_HZ = 22050.0;

// Longer times give smaller steps: byte 128 advances 2 * SWEEP_SECONDS a frame, byte 64 twice
// that. Byte 0 avoids the division and ends the sweep after one frame.
float sweep_increment_of(uint8_t sweep_time) {
    if (sweep_time == 0) return std::numeric_limits<float>::infinity();
    return static_cast<float>((256.0 / sweep_time) * SWEEP_SECONDS);
}

MonoVoice cleared_voice() {
    MonoVoice voice{};
    voice.filter.coefficient = 0.0f;
    voice.filter.damping = 0.0f;
    voice.filter.reset();
    voice.filter.notch = 0.0f;
    voice.filter.spare_output = 0.0f;
    return voice;
}

}  // namespace

// The pending 255 makes the first render take the release path, which copies a cleared, inactive
// voice and so sounds nothing.
MonoSynth::MonoSynth(int row_count, const uint8_t* pattern, const DeviceContext& context)
    : DeviceWithState(row_count, ROW_WIDTH, ROW_WIDTH, pattern), wave_(&context.tables->wave), curve_(&context.tables->curve) {
    // Both records are cleared in full, the filters too: in this device every
    // filter field, spare_output included, starts at 0.
    playing_voice_ = cleared_voice();
    fading_voice_ = cleared_voice();
    build_pitch_table(pitch_table_);
    pending_note_ = 255;
    playing_voice_.params[MonoVoice::WAVE1] = WAVE_SAW;
}

// Rows write straight into the playing voice's bytes, before render copies that voice to the
// fading record. On a note row the fading copy therefore carries the new waveform and filter mode
// bytes, but still the gains and cutoff derived in the last render. A note of 0 leaves the pending
// event as it is; of several notes before a render, the last one counts.
void MonoSynth::tick() {
    const uint8_t* row = next_row();
    if (row == nullptr) return;
    apply_row(playing_voice_.params, row, MonoVoice::PARAM_COUNT);
    if (row[NOTE_COLUMN] != 0) pending_note_ = row[NOTE_COLUMN];
}

int MonoSynth::render(float* buffer, int frames, float level) {
    MonoVoice& playing = playing_voice_;
    MonoVoice& fading = fading_voice_;

    // Step 1: the note event hands the sounding voice to the fading record.
    if (pending_note_ == 255) {
        // An earlier voice still fading is overwritten here, so at most one old voice sounds
        // beside the playing one.
        fading = playing;
        fading.fade_out_count = FADE_OUT_FRAMES;
        pending_note_ = 0;
        playing.active = 0;
    } else if (pending_note_ != 0) {
        // The copy must come before the resets below, or the old voice would lose its phases and
        // filter state. It takes fade_in_count along, so a voice cut short during its fade-in runs
        // both ramps at once.
        fading = playing;
        fading.fade_out_count = FADE_OUT_FRAMES;
        playing.fade_out_count = 0;
        const double f = note_frequency(pitch_table_, pending_note_);
        // Detune is centred on 128, which gives exponent 0 and ratio 1; byte 138 gives ten steps
        // up. It is read only here, so a later change waits for the next note.
        const double r = std::pow(SEMITONE, (playing.params[MonoVoice::DETUNE] - 128) * DETUNE_STEP);
        const float detuned = static_cast<float>(f * r);
        playing.increment2 = static_cast<float>(detuned * CYCLES_PER_HZ);
        playing.increment1 = static_cast<float>(f * CYCLES_PER_HZ);
        playing.phase1 = 0.0;
        playing.phase2 = 0.0;
        playing.sweep_position = 0.0f;
        playing.fade_in_count = 0;
        playing.active = 1;
        pending_note_ = 0;
        // `tuned` stays set across this reset, so the filter's tuning must survive it: the next
        // tune is skipped when its arguments are unchanged.
        playing.filter.reset();
    }

    // Step 2: derived values of the playing voice only.
    const uint8_t* p = playing.params;
    // Worked out at every render, so parameter changes reach a note that is already held.
    playing.osc1_gain = static_cast<float>(p[MonoVoice::VOLUME1] * GAIN_SCALE);
    playing.osc2_gain = static_cast<float>(p[MonoVoice::VOLUME2] * GAIN_SCALE);
    playing.sweep_increment = sweep_increment_of(p[MonoVoice::SWEEP_TIME]);
    playing.base_cutoff = static_cast<float>(p[MonoVoice::CUTOFF] * CUTOFF_STEP_HZ);
    playing.filter_resonance = static_cast<float>(p[MonoVoice::RESONANCE] * RESONANCE_SCALE);
    playing.sweep_range = static_cast<float>(p[MonoVoice::SWEEP_DEPTH] * SWEEP_DEPTH_HZ);

    // Step 3: the frames, on local copies of both records, written back after.
    const double out_level = level;
    MonoVoice fading_local = fading;
    MonoVoice playing_local = playing;
    // Starting below every position forces a cutoff check on each voice's first filtered frame,
    // which picks up parameters changed since the last render.
    float fading_step = -std::numeric_limits<float>::infinity();
    float playing_step = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < frames; ++i) {
        float* frame = buffer + 2 * i;
        frame[0] = 0.0f;
        frame[1] = 0.0f;
        // The count has to be tested here: voice_frame takes 0 to mean no fade-out and would play
        // the finished voice at full volume.
        if (fading_local.active != 0 && fading_local.fade_out_count != 0) {
            voice_frame(fading_local, frame, out_level, fading_step);
        }
        if (playing_local.active != 0) voice_frame(playing_local, frame, out_level, playing_step);
    }
    fading = fading_local;
    playing = playing_local;
    return 1;
}

namespace {

[[gnu::always_inline]] inline double oscillator(const WaveTable& table, double phase, int waveform) {
    return wave_sample(table, static_cast<float>(phase), waveform);
}

}  // namespace

// Within one render the cutoff is a function of the sweep's curve step
// alone (the parameters hold still), so it is worked out again only where
// the position enters the next step: until then the last tune stands.
[[gnu::always_inline]] inline void MonoSynth::voice_frame(MonoVoice& voice, float* frame, double level,
                                                          float& next_step) const {
    const uint8_t* p = voice.params;
    const float o1 = static_cast<float>(oscillator(*wave_, voice.phase1, p[MonoVoice::WAVE1]) * voice.osc1_gain);
    // The two oscillators are averaged, and the level and both fades act ahead of the filter.
    float x = static_cast<float>(
        (oscillator(*wave_, voice.phase2, p[MonoVoice::WAVE2]) * voice.osc2_gain + o1) * 0.5 * level);
    if (voice.fade_out_count != 0) {
        // The count is used before it drops: 600 gives a factor of about 1, 300 a half, and the
        // last frame 1/600.
        x = static_cast<float>(voice.fade_out_count * FADE_OUT_STEP * x);
        voice.fade_out_count -= 1;
    }
    if (voice.fade_in_count < FADE_IN_FRAMES) {
        // The first frame of a note is multiplied by 0 and the 31st by about a half; from count 60
        // on the ramp is skipped.
        x = static_cast<float>(voice.fade_in_count * FADE_IN_STEP * x);
        voice.fade_in_count += 1;
    }
    const int mode = p[MonoVoice::FILTER_MODE];
    // With sweep time 0 the position and next_step both become infinite, so this test passes on
    // each frame; the bit comparison below then keeps the filter from being tuned again.
    if (mode != 0 && !(voice.sweep_position < next_step)) {
        // From the sweep's end on the cutoff is the base for good.
        next_step = voice.sweep_position < 1.0f ? next_curve_step(voice.sweep_position)
                                                : std::numeric_limits<float>::infinity();
        const double s = voice.sweep_position <= 1.0f
                             ? curve_sample(*curve_, voice.sweep_position, SWEEP_SHAPE) * voice.sweep_range
                             : 0.0;
        const double k = voice.base_cutoff + s;
        const float cutoff = k > CUTOFF_LIMIT_HZ ? static_cast<float>(CUTOFF_LIMIT_HZ) : static_cast<float>(k);
        const uint32_t cutoff_bits = bit_cast<uint32_t>(cutoff);
        const uint32_t resonance_bits = bit_cast<uint32_t>(voice.filter_resonance);
        // The flag is needed because the stored patterns start at 0, which is also the pattern of
        // 0.0f: without it, a first cutoff and resonance of 0 would never be tuned.
        if (voice.tuned == 0 || cutoff_bits != voice.tuned_cutoff || resonance_bits != voice.tuned_resonance) {
            voice.filter.tune(cutoff, voice.filter_resonance);
            voice.tuned = 1;
            voice.tuned_cutoff = cutoff_bits;
            voice.tuned_resonance = resonance_bits;
        }
    }
    const float y = voice.filter.process(x, mode);
    frame[0] += y;
    frame[1] += y;
    // Advancing comes last, so a note's first frame reads phase 0 and sweep position 0.
    voice.sweep_position += voice.sweep_increment;
    voice.phase1 += voice.increment1;
    voice.phase2 += voice.increment2;
}

}  // namespace zef
