// Three-band equalizer over the interleaved buffer, one sample at a time.
#include "effects/equalizer.h"

#include <iterator>

#include "dsp/units.h"
#include "effects/filter_run.h"

namespace zef {

namespace {

// Adds three filtered copies of the signal to the signal itself: a low-pass, a band-pass and a
// high-pass, each with its own signed gain. A tick stores the row's bytes and retunes only the
// filters whose cutoff or resonance the row sets. Render works out the gains per block, steps all
// three filters on every sample and hands their runs back to the member filters at the end, so the
// recursion carries on into the next block.
constexpr ColumnName COLUMN_NAMES[] = {
    {Equalizer::LOW_GAIN, "low_gain"},
    {Equalizer::MID_GAIN, "mid_gain"},
    {Equalizer::HIGH_GAIN, "high_gain"},
    {Equalizer::LOW_CUTOFF, "low_cutoff"},
    {Equalizer::LOW_RESONANCE, "low_resonance"},
    {Equalizer::MID_CUTOFF, "mid_cutoff"},
    {Equalizer::MID_RESONANCE, "mid_resonance"},
    {Equalizer::HIGH_CUTOFF, "high_cutoff"},
    {Equalizer::HIGH_RESONANCE, "high_resonance"},
};
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == Equalizer::COLUMNS);

}  // namespace

constinit const DeviceKind Equalizer::KIND = {
    .type = 9,
    .name = "equalizer",
    .class_name = "Equalizer",
    .word = "eq",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<Equalizer>,
};

namespace {

// The scale factors of this device are single-precision constants.
constexpr float HZ_PER_CUTOFF_STEP = 44100.0f / 255.0f;
constexpr float GAIN_PER_STEP = 20.0f / 127.0f;
// The low band is tuned far more finely than the others: its cutoff ends at 510 Hz.
constexpr double LOW_HZ_PER_CUTOFF_STEP = 2.0;

// Each byte-times-float product is exact in double; one rounding to float.
float scaled(uint8_t byte, float step) { return static_cast<float>(static_cast<double>(byte) * step); }

// Byte 128 is zero gain, 255 gives 20 and 0 about -20.16; a negative gain subtracts the band.
float gain_factor(uint8_t byte) { return static_cast<float>((byte - 128) * static_cast<double>(GAIN_PER_STEP)); }

}  // namespace

Equalizer::Equalizer(int row_count, const uint8_t* pattern) : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {}

void Equalizer::tick() {
    const uint8_t* row = next_row();
    if (!row) return;
    apply_row(parameters_.data(), row, COLUMNS);
    if (row[LOW_CUTOFF] != NO_CHANGE || row[LOW_RESONANCE] != NO_CHANGE) {
        low_filter_.tune(static_cast<float>(low_cutoff() * LOW_HZ_PER_CUTOFF_STEP),
                         scaled(low_resonance(), units::BYTE_STEP_FLOAT));
    }
    if (row[MID_CUTOFF] != NO_CHANGE || row[MID_RESONANCE] != NO_CHANGE) {
        mid_filter_.tune(scaled(mid_cutoff(), HZ_PER_CUTOFF_STEP), scaled(mid_resonance(), units::BYTE_STEP_FLOAT));
    }
    if (row[HIGH_CUTOFF] != NO_CHANGE || row[HIGH_RESONANCE] != NO_CHANGE) {
        high_filter_.tune(scaled(high_cutoff(), HZ_PER_CUTOFF_STEP), scaled(high_resonance(), units::BYTE_STEP_FLOAT));
    }
}

namespace {

struct Gains {
    float low, mid, high;
};

struct Bands {
    StateVariableFilter& low;
    StateVariableFilter& mid;
    StateVariableFilter& high;
};

// The samples through the three bands. FUSED: built for FMA (dsp/exact_fma.h);
// the filters' outputs and the gains are floats, so each product is exact
// and the sums may take them fused. On x86 the low and middle bands run
// side by side in the two lanes of a register.
template <bool FUSED>
[[gnu::always_inline]] inline void equalize(float* buffer, int count, const Gains& gains, const Bands& bands) {
    const double g_low = gains.low;
    const double g_mid = gains.mid;
    const double g_high = gains.high;
    FilterRun high(bands.high);
#if defined(__SSE2__)
    FilterRunPair low_mid(bands.low, bands.mid);
#else
    FilterRun low(bands.low);
    FilterRun mid(bands.mid);
#endif
    for (int i = 0; i < count; ++i) {
        const float x = buffer[i];
#if defined(__SSE2__)
        low_mid.step<FUSED>(static_cast<double>(x) + static_cast<double>(DENORMAL_GUARD));
        const double lp = low_mid.first_low();
        const double bp = low_mid.second_band();
#else
        low.step<FUSED>(x);
        mid.step<FUSED>(x);
        const double lp = low.low();
        const double bp = mid.band();
#endif
        high.step<FUSED>(x);
        const double hp = high.high();
        const double sum = float_product_plus<FUSED>(hp, g_high, bp * g_mid);
        buffer[i] = static_cast<float>(float_product_plus<FUSED>(lp, g_low, sum) + x);
    }
#if defined(__SSE2__)
    low_mid.finish(bands.low, bands.mid);
#else
    low.finish(bands.low);
    mid.finish(bands.mid);
#endif
    high.finish(bands.high);
}

ZEF_TARGET_FMA void equalize_fused(float* buffer, int count, const Gains& gains, const Bands& bands) {
    equalize<true>(buffer, count, gains, bands);
}

void equalize_plain(float* buffer, int count, const Gains& gains, const Bands& bands) {
    equalize<false>(buffer, count, gains, bands);
}

}  // namespace

int Equalizer::render(float* buffer, int frames, float /*level*/) {
    const Gains gains = {gain_factor(low_gain()), gain_factor(mid_gain()), gain_factor(high_gain())};
    const int count = 2 * frames;
    if (count <= 0) return 1;
    // The filters on locals, which the stores into the buffer cannot alias.
    StateVariableFilter low = low_filter_;
    StateVariableFilter mid = mid_filter_;
    StateVariableFilter high = high_filter_;
    const Bands bands = {low, mid, high};
    if (cpu_has_fma()) equalize_fused(buffer, count, gains, bands);
    else equalize_plain(buffer, count, gains, bands);
    low_filter_ = low;
    mid_filter_ = mid;
    high_filter_ = high;
    return 1;
}

}  // namespace zef
