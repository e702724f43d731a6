// Up to four voices of one poly synth rendered side by side, one voice per
// vector lane. Every lane does exactly the arithmetic of a voice rendered on
// its own (the same double products and sums, rounded to float at the same
// points), so the lanes give the same bits; only the samples are summed
// across lanes, in voice order.
#pragma once

#include <cstdint>

#include "dsp/state_variable_filter.h"
#include "dsp/tables.h"

namespace zef {

inline constexpr int VOICE_LANES = 4;

// A voice's filter cutoff at a sweep position: the base plus the curve's
// share of the sweep depth, the base alone from the sweep's end on.
inline float sweep_cutoff(const CurveTable& curve, float position, uint32_t shape, double depth, float base) {
    const double s = position > 1.0f ? 0.0 : curve_sample(curve, position, shape) * depth;
    return static_cast<float>(base + s);
}

// The SweepCoefficients step of a sweep position: its curve step, or the
// last step from the curve's end on.
inline int sweep_step(float position) {
    return position < 1.0f ? curve_step(position) : SweepCoefficients::STEPS - 1;
}

// What the voices of a group share for one render: their synth's
// parameters, derived once. Float values are held as doubles, exactly.
struct LaneParams {
    const double* wave1 = nullptr;  // the widened entries of the table; unused for a square
    const double* wave2 = nullptr;
    bool square1 = false;
    bool square2 = false;
    double osc1_gain = 0.0;
    double osc2_gain = 0.0;
    double out_level = 0.0;
    int filter_mode = 0;
    bool tunes = false;  // some voice still sweeps its filter this render
    const CurveTable* curve = nullptr;
    uint32_t sweep_shape = 0;
    double sweep_increment = 0.0;
    float base_cutoff = 0.0f;
    float filter_resonance = 0.0f;
    SweepCoefficients* cache = nullptr;  // null: every tune computes its sine
    double sweep_range = 0.0;
    double attack_frames = 0.0;
    double decay_frames = 0.0;
    double hold_frames = 0.0;
    double release_frames = 0.0;
    double sustain = 0.0;
    double sustain_level = 0.0;
};

// The voices' state, lane by lane. Float fields hold float values and
// counters hold whole numbers, both exactly.
struct LaneState {
    alignas(32) double phase1[VOICE_LANES];
    alignas(32) double phase2[VOICE_LANES];
    alignas(32) double increment1[VOICE_LANES];
    alignas(32) double increment2[VOICE_LANES];
    alignas(32) double sweep_position[VOICE_LANES];
    alignas(32) double envelope[VOICE_LANES];
    alignas(32) double attack_count[VOICE_LANES];
    alignas(32) double decay_count[VOICE_LANES];
    alignas(32) double hold_count[VOICE_LANES];
    alignas(32) double release_count[VOICE_LANES];
    alignas(32) double coefficient[VOICE_LANES];
    alignas(32) double damping[VOICE_LANES];
    alignas(32) double low[VOICE_LANES];
    alignas(32) double high[VOICE_LANES];
    alignas(32) double band[VOICE_LANES];
    alignas(32) double notch[VOICE_LANES];
    alignas(32) double spare_output[VOICE_LANES];
    bool tuned[VOICE_LANES];
    uint32_t tuned_cutoff[VOICE_LANES];  // the bits of the cutoff of the last tune
};

// Where the frames go: into `buffer` (stereo, the voices' values added in
// lane order), or, when `values` is set, lane j's value of frame k to
// values[j][k].
struct LaneOutput {
    float* buffer = nullptr;
    double* const* values = nullptr;
};

// Whether this processor runs render_lanes (it needs AVX2 and FMA, which
// every processor with AVX2 from the two large makers has; elsewhere the
// voices render one at a time, with the same bits).
bool voice_lanes_supported();

// Renders frames [from, frames) of lanes [0, lanes), each lane j beyond
// them holding a copy of lane j % lanes. Stops before the first frame in which a voice's
// release runs out (that frame is left to the voices themselves) and returns
// the frame it stopped at. Needs every phase in [0, 1] and every increment
// in [0, 1): then the phases stay in [0, 1].
int render_lanes(const LaneParams& params, LaneState& state, int lanes, const LaneOutput& out, int from, int frames);

}  // namespace zef
