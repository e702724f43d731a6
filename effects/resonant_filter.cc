// Stereo resonant filter: both sides through their own filter state, in
// frame order.
#include "effects/resonant_filter.h"

#include <iterator>

#include "engine/value_names.h"

#include "effects/filter_run.h"

namespace zef {

namespace {

constexpr ColumnName COLUMN_NAMES[] = {
    {ResonantFilter::MODE, "mode", FILTER_MODE_NAMES},
    {ResonantFilter::CUTOFF, "cutoff"},
    {ResonantFilter::RESONANCE, "resonance"},
};
// A column added to the enum without an entry here stops the build: std::size would still give 3
// against a COLUMNS of 4.
static_assert(columns_in_order(COLUMN_NAMES) && std::size(COLUMN_NAMES) == ResonantFilter::COLUMNS);

}  // namespace

// constinit rejects an initialiser that would have to run at start-up, so static initialisers
// elsewhere can rely on KIND being filled in.
constinit const DeviceKind ResonantFilter::KIND = {
    .type = 4,
    .name = "resonant-filter",
    .class_name = "ResonantFilter",
    .word = "filter",
    .params = COLUMN_NAMES,
    .note_columns = 0,
    .reads_voices = false,
    .max_voices = 255,
    .activity = Activity::ON_INPUT,
    .create = create_effect<ResonantFilter>,
};

// No tuning happens here. The parameters start at zero, so mode 0 passes samples through until a
// row sets another mode.
ResonantFilter::ResonantFilter(int row_count, const uint8_t* pattern)
    : DeviceWithState(row_count, COLUMNS, COLUMNS, pattern) {}

void ResonantFilter::tick() {
    const uint8_t* row = next_row();
    // Without a row, parameters and tuning stay as they were.
    if (!row) return;
    apply_row(parameters_.data(), row, COLUMNS);
    // Tests the row, not the stored bytes: a row that repeats the present cutoff still retunes,
    // one that sets just the mode does not. It has to follow apply_row, because retune reads the
    // stored bytes.
    if (row[CUTOFF] != NO_CHANGE || row[RESONANCE] != NO_CHANGE) retune();
}

// Byte 51 as cutoff gives 51 * 44100 / 255 = 8820 Hz, and as resonance 0.2.
void ResonantFilter::retune() {
    const float cutoff_hz = static_cast<float>(cutoff() * 44100.0 / 255.0);
    const float resonance_share = static_cast<float>(resonance() / 255.0);
    left_filter_.tune(cutoff_hz, resonance_share);
    // Copying spares a second tune call and keeps the sides identical. Any further value that
    // rendering takes from tune must be copied here too.
    right_filter_.coefficient = left_filter_.coefficient;
    right_filter_.damping = left_filter_.damping;
}

namespace {

// Both sides through their filters with one output number (1 to 5). FUSED:
// built for FMA (dsp/exact_fma.h).
template <int OUTPUT, bool FUSED>
[[gnu::always_inline]] inline void filter_run(float* buffer, int frames, StateVariableFilter& left_filter,
                                              StateVariableFilter& right_filter) {
    // Read once before the loop, so FILTER_SPARE writes one constant per side for the whole call
    // while the filters still step on the input.
    const float spare = left_filter.spare_output;
    const float right_spare = right_filter.spare_output;
    // The states on locals, which the stores into the buffer cannot alias.
#if defined(__SSE2__)
    // Both sides in the two lanes of a register, each lane its side's steps.
    FilterRunPair sides(left_filter, right_filter);
    const __m128d guard = _mm_set1_pd(DENORMAL_GUARD);
    for (int i = 0; i < frames; ++i) {
        // Loads 8 bytes, one whole frame, with no alignment demand: for i = 3, buffer[6] goes to
        // the low lane and buffer[7] to the high one.
        const __m128d x = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(buffer + 2 * i))));
        sides.step<FUSED>(_mm_add_pd(x, guard));
        __m128d y;
        // Chosen at compile time, so the loop carries no mode test. In the last arm _mm_set_pd
        // takes the high lane first, hence right before left.
        if constexpr (OUTPUT == FILTER_LOW_PASS) y = sides.lows();
        else if constexpr (OUTPUT == FILTER_HIGH_PASS) y = sides.highs();
        else if constexpr (OUTPUT == FILTER_BAND_PASS) y = sides.bands();
        else if constexpr (OUTPUT == FILTER_NOTCH) y = sides.notches();
        else y = _mm_set_pd(right_spare, spare);
        _mm_store_sd(reinterpret_cast<double*>(buffer + 2 * i), _mm_castps_pd(_mm_cvtpd_ps(y)));
    }
    // Hands the local states back, so the next render continues from this call's last frame.
    sides.finish(left_filter, right_filter);
#else
    FilterRun left(left_filter);
    FilterRun right(right_filter);
    const auto output = [](const FilterRun& run, float spare_output) {
        if constexpr (OUTPUT == FILTER_LOW_PASS) return run.low();
        if constexpr (OUTPUT == FILTER_HIGH_PASS) return run.high();
        if constexpr (OUTPUT == FILTER_BAND_PASS) return run.band();
        if constexpr (OUTPUT == FILTER_NOTCH) return run.notch();
        return spare_output;
    };
    for (int i = 0; i < frames; ++i) {
        // Each step reads its sample before the output overwrites it in place.
        left.step<FUSED>(buffer[2 * i]);
        right.step<FUSED>(buffer[2 * i + 1]);
        buffer[2 * i] = output(left, spare);
        buffer[2 * i + 1] = output(right, right_spare);
    }
    left.finish(left_filter);
    right.finish(right_filter);
#endif
}

// The always-inline body is compiled here for FMA, so call this only after cpu_has_fma() has said
// yes; other CPUs could hit an illegal instruction.
template <int OUTPUT>
ZEF_TARGET_FMA void filter_fused(float* buffer, int frames, StateVariableFilter& left, StateVariableFilter& right) {
    filter_run<OUTPUT, true>(buffer, frames, left, right);
}

template <int OUTPUT>
void filter_frames(float* buffer, int frames, StateVariableFilter& left, StateVariableFilter& right) {
    // Asked once per block, outside the sample loop.
    if (cpu_has_fma()) filter_fused<OUTPUT>(buffer, frames, left, right);
    else filter_run<OUTPUT, false>(buffer, frames, left, right);
}

}  // namespace

int ResonantFilter::render(float* buffer, int frames, float /*level*/) {
    // Outputs 0 and 6 and above leave the samples and both filters as they are.
    if (frames <= 0) return 1;
    // Turns the run-time byte into a template argument, one loop per output. A mode such as 6
    // freezes both filter states, and a later filtering mode resumes from them.
    switch (mode()) {
        case FILTER_LOW_PASS: filter_frames<FILTER_LOW_PASS>(buffer, frames, left_filter_, right_filter_); break;
        case FILTER_HIGH_PASS: filter_frames<FILTER_HIGH_PASS>(buffer, frames, left_filter_, right_filter_); break;
        case FILTER_BAND_PASS: filter_frames<FILTER_BAND_PASS>(buffer, frames, left_filter_, right_filter_); break;
        case FILTER_NOTCH: filter_frames<FILTER_NOTCH>(buffer, frames, left_filter_, right_filter_); break;
        case FILTER_SPARE: filter_frames<FILTER_SPARE>(buffer, frames, left_filter_, right_filter_); break;
        default: break;
    }
    return 1;
}

}  // namespace zef
