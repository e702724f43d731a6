// The lane-parallel voice loop, in AVX2: four voices in the four doubles of
// a register. Only the instructions of the one-voice loop are used (every
// rounding to float where the voice rounds), so each lane gives the bits
// that voice gives on its own; the one fused multiply-add, the filter's old
// band times its coefficient plus its low state, takes a product of two
// floats, which is exact (dsp/exact_fma.h), so it rounds as the voice's
// multiplication and addition do.
#include "instruments/voice_lanes.h"

// Only x86 processors have these lanes. Elsewhere (WebAssembly, for one)
// voice_lanes_supported() is false and every voice runs the one-voice loop,
// which gives the same bits.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <limits>

#include "dsp/bit_cast.h"
#include "dsp/state_variable_filter.h"

namespace zef {

namespace {

#define ZEF_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

static_assert(VOICE_LANES == 4);

constexpr int BLOCK = 64;  // frames whose sums are added up together

ZEF_AVX2 __m256d splat(double x) { return _mm256_set1_pd(x); }

// Rounds each lane to float and back.
ZEF_AVX2 __m256d to_float(__m256d x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }

ZEF_AVX2 __m128d low_half(__m256d x) { return _mm256_castpd256_pd128(x); }

ZEF_AVX2 __m128d half_to_float(__m128d x) { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }

// x in lanes 0 and 1, and its copy in lanes 2 and 3.
ZEF_AVX2 __m256d both_halves(__m128d x) { return _mm256_set_m128d(x, x); }

ZEF_AVX2 bool any(__m256d mask) { return _mm256_movemask_pd(mask) != 0; }

// b where the mask is set, else a.
ZEF_AVX2 __m256d select(__m256d mask, __m256d b, __m256d a) { return _mm256_blendv_pd(a, b, mask); }

// The square wave's wave_sample for phases in [0, 1].
ZEF_AVX2 __m256d square_wave(__m256d phase) {
    const __m256d fraction = _mm256_sub_pd(phase, _mm256_round_pd(phase, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    return _mm256_blendv_pd(splat(1.0), splat(-1.0), _mm256_cmp_pd(fraction, splat(0.5), _CMP_GE_OQ));
}

// wave_sample for phases in [0, 1], from the widened tables: lanes 0 and 1
// read `entries`, lanes 2 and 3 `upper` (the same table but for the packed
// lanes, which hold the second oscillator there).
ZEF_AVX2 __m256d table_wave(const double* entries, const double* upper, __m256d phase) {
    const __m256d p = _mm256_mul_pd(phase, splat(2048.0));
    const __m128i i = _mm256_cvttpd_epi32(p);
    // Entries i and i + 1 side by side in the widened table: one load per
    // lane, then the four pairs sorted into the a and b of every lane. The
    // indices (never negative) leave the vector two at a time and are taken
    // apart in general registers, which have the cycles to spare.
    const uint64_t low_pair = static_cast<uint64_t>(_mm_cvtsi128_si64(i));
    const uint64_t high_pair = static_cast<uint64_t>(_mm_extract_epi64(i, 1));
    const uint32_t at0 = static_cast<uint32_t>(low_pair);
    const uint32_t at1 = static_cast<uint32_t>(low_pair >> 32);
    const uint32_t at2 = static_cast<uint32_t>(high_pair);
    const uint32_t at3 = static_cast<uint32_t>(high_pair >> 32);
    const __m256d first = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(entries + at0)),
                                               _mm_loadu_pd(upper + at2), 1);
    const __m256d second = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(entries + at1)),
                                                _mm_loadu_pd(upper + at3), 1);
    const __m256d a = _mm256_unpacklo_pd(first, second);
    const __m256d b = _mm256_unpackhi_pd(first, second);
    const __m256d t = _mm256_sub_pd(p, _mm256_round_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    const __m256d v = to_float(_mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), t)));
    return _mm256_add_pd(v, splat(DENORMAL_GUARD));
}

ZEF_AVX2 __m256d oscillator(const double* entries, bool square, __m256d phase) {
    return square ? square_wave(phase) : table_wave(entries, entries, phase);
}

// Lanes 0 and 1 of `first`, then lanes 0 and 1 of `second`.
ZEF_AVX2 __m256d pack(__m256d first, __m256d second) { return _mm256_permute2f128_pd(first, second, 0x20); }

// Both oscillators of two voices, packed: lanes 0 and 1 the first
// oscillator's, lanes 2 and 3 the second's.
ZEF_AVX2 __m256d packed_oscillators(const double* wave1, bool square1, const double* wave2, bool square2,
                                    __m256d phases) {
    if (square1 && square2) return square_wave(phases);
    if (!square1 && !square2) return table_wave(wave1, wave2, phases);
    // One of each: the lanes of each from its own way. The square's lanes
    // read the silent table's first entries, which are there.
    const __m256d table = table_wave(square1 ? wave2 : wave1, square2 ? wave1 : wave2, phases);
    return square1 ? _mm256_blend_pd(table, square_wave(phases), 0b0011)
                   : _mm256_blend_pd(table, square_wave(phases), 0b1100);
}

// The tunes of the lanes in `due` (bits), whose sweep positions reached the
// next step of the curve: the cutoff of each, a new tune where it changed
// (the coefficient, and `damped`, the damping of every tune), and where its
// cutoff next changes (next_curve_step). Lanes past `lanes` are never due.
ZEF_AVX2 void tune_due_lanes(const LaneParams& params, int due, __m128 sweep_position, __m256d damped,
                             __m256d& coefficient, __m256d& damping, __m128& next_step, LaneState& state) {
    alignas(16) float position[VOICE_LANES];
    alignas(16) float next[VOICE_LANES];
    double c[VOICE_LANES] = {0.0, 0.0, 0.0, 0.0};
    _mm_store_ps(position, sweep_position);
    _mm_store_ps(next, next_step);
    int changed = 0;
    for (int j = 0; j < VOICE_LANES; ++j) {
        if ((due & (1 << j)) == 0) continue;
        const float at = position[j];
        if (at < 1.0f && params.cache != nullptr) {
            const SweepCoefficients::Tune t = params.cache->tune_at(*params.curve, at, params.sweep_shape,
                                                                    params.sweep_range, params.base_cutoff);
            if (!state.tuned[j] || t.cutoff_bits != state.tuned_cutoff[j]) {
                c[j] = t.coefficient;
                changed |= 1 << j;
                state.tuned[j] = true;
                state.tuned_cutoff[j] = t.cutoff_bits;
            }
            next[j] = static_cast<float>(curve_step(at) + 1) * (1.0f / 2048.0f);
            continue;
        }
        const float cutoff = sweep_cutoff(*params.curve, at, params.sweep_shape, params.sweep_range, params.base_cutoff);
        const uint32_t bits = bit_cast<uint32_t>(cutoff);
        if (!state.tuned[j] || bits != state.tuned_cutoff[j]) {
            c[j] = params.cache == nullptr ? StateVariableFilter::coefficient_for(cutoff)
                                           : params.cache->coefficient(sweep_step(at), cutoff);
            changed |= 1 << j;
            state.tuned[j] = true;
            state.tuned_cutoff[j] = bits;
        }
        next[j] = next_curve_step(at);
    }
    if (changed != 0) {
        const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
        const __m256d mask = _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(changed), lane_bits), lane_bits));
        coefficient = _mm256_blendv_pd(coefficient, _mm256_setr_pd(c[0], c[1], c[2], c[3]), mask);
        damping = _mm256_blendv_pd(damping, damped, mask);
    }
    next_step = _mm_load_ps(next);
}

// Adds the lanes' values to both sides of frame k, in lane order, rounding
// to float after each.
ZEF_AVX2 void add_to_frame(float* buffer, int k, const double* values, int lanes) {
    float* at = buffer + 2 * static_cast<size_t>(k);
    __m128 rounded = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
    for (int j = 0; j < lanes; ++j) {
        rounded = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(rounded), _mm_set1_pd(values[j])));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(rounded));
}

// The same for four frames from k: two frames, both sides, per register.
// Where every frame has the same bits on both sides (as in a synth's own
// buffer, which starts at zeros and gets the same values on both), one side
// is summed, four frames per register, and copied to the other.
ZEF_AVX2 void add_to_four_frames(float* buffer, int k, const double (*values)[VOICE_LANES], int lanes) {
    float* at = buffer + 2 * static_cast<size_t>(k);
    const __m256 sides = _mm256_loadu_ps(at);
    const __m256i bits = _mm256_castps_si256(sides);
    const __m256i same = _mm256_cmpeq_epi32(bits, _mm256_castps_si256(_mm256_movehdup_ps(sides)));
    if ((_mm256_movemask_ps(_mm256_castsi256_ps(same)) & 0x55) == 0x55) {
        // The left sides of frames k to k + 3, and each lane's values of
        // those frames (the four rows of values transposed).
        const __m256 lefts = _mm256_permutevar8x32_ps(sides, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
        __m256d sum = _mm256_cvtps_pd(_mm256_castps256_ps128(lefts));
        const __m256d r0 = _mm256_load_pd(values[0]);
        const __m256d r1 = _mm256_load_pd(values[1]);
        const __m256d r2 = _mm256_load_pd(values[2]);
        const __m256d r3 = _mm256_load_pd(values[3]);
        const __m256d even01 = _mm256_unpacklo_pd(r0, r1);  // lanes 0 and 2 of frames 0, 1
        const __m256d odd01 = _mm256_unpackhi_pd(r0, r1);   // lanes 1 and 3
        const __m256d even23 = _mm256_unpacklo_pd(r2, r3);
        const __m256d odd23 = _mm256_unpackhi_pd(r2, r3);
        const __m256d lane[VOICE_LANES] = {
            _mm256_permute2f128_pd(even01, even23, 0x20),
            _mm256_permute2f128_pd(odd01, odd23, 0x20),
            _mm256_permute2f128_pd(even01, even23, 0x31),
            _mm256_permute2f128_pd(odd01, odd23, 0x31),
        };
        for (int j = 0;; ++j) {
            sum = _mm256_add_pd(sum, lane[j]);
            if (j + 1 == lanes) break;
            sum = to_float(sum);
        }
        const __m128 rounded = _mm256_cvtpd_ps(sum);
        _mm256_storeu_ps(at, _mm256_set_m128(_mm_unpackhi_ps(rounded, rounded), _mm_unpacklo_ps(rounded, rounded)));
        return;
    }
    __m256d first = _mm256_cvtps_pd(_mm256_castps256_ps128(sides));    // frames k, k + 1
    __m256d second = _mm256_cvtps_pd(_mm256_extractf128_ps(sides, 1));  // frames k + 2, k + 3
    for (int j = 0;; ++j) {
        first = _mm256_add_pd(first, _mm256_set_m128d(_mm_loaddup_pd(&values[1][j]), _mm_loaddup_pd(&values[0][j])));
        second = _mm256_add_pd(second, _mm256_set_m128d(_mm_loaddup_pd(&values[3][j]), _mm_loaddup_pd(&values[2][j])));
        if (j + 1 == lanes) break;
        first = to_float(first);
        second = to_float(second);
    }
    _mm256_storeu_ps(at, _mm256_set_m128(_mm256_cvtpd_ps(second), _mm256_cvtpd_ps(first)));
}

// How long every lane stays in its envelope stage from here: the frames
// until the first stage change, 0 when a voice's release runs out in this
// very frame. At most `limit`.
int64_t stage_frames(const LaneParams& params, const LaneState& state, int64_t limit) {
    int64_t n = limit;
    for (int j = 0; j < VOICE_LANES; ++j) {
        const auto count = [&](const double* c) { return static_cast<int64_t>(c[j]); };
        int64_t left;
        if (state.release_count[j] > 0.0) {
            left = count(state.release_count) - 1;
        } else if (state.attack_count[j] < params.attack_frames) {
            left = static_cast<int64_t>(params.attack_frames) - count(state.attack_count);
        } else if (state.decay_count[j] < params.decay_frames) {
            left = static_cast<int64_t>(params.decay_frames) - count(state.decay_count);
        } else if (state.hold_count[j] <= params.hold_frames) {
            left = static_cast<int64_t>(params.hold_frames) + 1 - count(state.hold_count);
        } else {
            // The hold is over: this frame arms the release, unless its
            // length is 0, which keeps the voice here.
            left = params.release_frames == 0.0 ? limit : 1;
        }
        n = left < n ? left : n;
    }
    return n;
}

// MODE is the filter's output number, 0 for any that passes the samples
// through.
// PACKED (at most two lanes): lanes 2 and 3 hold copies of lanes 0 and 1,
// and the oscillators run packed, four to a register; the filter and the
// envelope run on lanes 0 and 1 alone, in half registers.
template <bool TUNES, bool VALUES, int MODE, bool PACKED>
[[gnu::target("avx2,fma")]] int run(const LaneParams& params, LaneState& state, int lanes, const LaneOutput& out,
                                int from, int frames) {
    constexpr int mode = MODE;
    constexpr bool filtering = mode > FILTER_BYPASS && mode <= FILTER_SPARE;
    // The high-pass and notch values are needed in every frame only when
    // they are the output; otherwise only the last frame's are kept.
    constexpr bool high_out = mode == FILTER_HIGH_PASS || mode == FILTER_NOTCH;
    const double* const wave1 = params.wave1;
    const double* const wave2 = params.wave2;
    const bool square1 = params.square1;
    const bool square2 = params.square2;
    const __m256d osc1_gain = splat(params.osc1_gain);
    const __m256d osc2_gain = splat(params.osc2_gain);
    // (o1 + o2) * 0.5 * level in one product: halving the sum is exact (a
    // sum of two products of floats is 0 or far above the smallest normal
    // doubles), so both ways round the same exact value once.
    const __m256d half_level = splat(0.5 * params.out_level);
    // Position plus step is a float sum: float arithmetic gives it exactly.
    const __m128 sweep_increment = _mm_set1_ps(static_cast<float>(params.sweep_increment));
    const __m256d guard = splat(DENORMAL_GUARD);
    const __m256d one = splat(1.0);
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256d sustain_level = splat(params.sustain_level);
    const __m256d attack_frames = splat(params.attack_frames);
    const __m256d decay_frames = splat(params.decay_frames);
    const __m256d hold_frames = splat(params.hold_frames);
    const __m256d release_frames = splat(params.release_frames);
    const __m256d sustain = splat(params.sustain);
    const __m256d sustain_rest = splat(1.0 - params.sustain);
    const bool release_zero = params.release_frames == 0.0;

    __m256d phase1 = _mm256_load_pd(state.phase1);
    __m256d phase2 = _mm256_load_pd(state.phase2);
    const __m256d increment1 = _mm256_load_pd(state.increment1);
    const __m256d increment2 = _mm256_load_pd(state.increment2);
    // The packed phases and increments: lanes 0 and 1 of each oscillator.
    __m256d phases = pack(phase1, phase2);
    const __m256d increments = pack(increment1, increment2);
    const __m256d gains = pack(osc1_gain, osc2_gain);
    __m128 sweep_position = _mm256_cvtpd_ps(_mm256_load_pd(state.sweep_position));
    __m256d coefficient = _mm256_load_pd(state.coefficient);
    __m256d damping = _mm256_load_pd(state.damping);
    // The damping of every tune in this render.
    const __m256d damped = splat(StateVariableFilter::damping_for(params.filter_resonance));
    __m256d low = _mm256_load_pd(state.low);
    __m256d high = _mm256_load_pd(state.high);
    __m256d band = _mm256_load_pd(state.band);
    __m256d notch = _mm256_load_pd(state.notch);
    __m256d last_new_high = _mm256_setzero_pd();
    // Packed, the filter's lanes that are not copies, in half registers.
    __m128d low_h = low_half(low);
    __m128d band_h = low_half(band);
    __m128d high_h = low_half(high);
    __m128d notch_h = low_half(notch);
    __m128d last_new_high_h = _mm_setzero_pd();
    // The first frame tunes every lane; the copies past `lanes` never.
    const float never = std::numeric_limits<float>::quiet_NaN();
    const float first = -std::numeric_limits<float>::infinity();
    __m128 next_step = _mm_setr_ps(first, lanes > 1 ? first : never, lanes > 2 ? first : never,
                                   lanes > 3 ? first : never);
    bool filtered = false;
    const __m256d spare_output = _mm256_load_pd(state.spare_output);

    int k = from;
    while (k < frames) {
        // A stretch of frames in which no lane changes its envelope stage,
        // so the stage masks hold for all of it.
        const int64_t length = stage_frames(params, state, frames - k);
        if (length == 0) break;  // a release runs out here: left to the caller
        const int end = k + static_cast<int>(length);

        __m256d envelope = _mm256_load_pd(state.envelope);
        __m256d attack_count = _mm256_load_pd(state.attack_count);
        __m256d decay_count = _mm256_load_pd(state.decay_count);
        __m256d hold_count = _mm256_load_pd(state.hold_count);
        __m256d release_count = _mm256_load_pd(state.release_count);
        const __m256d releasing = _mm256_cmp_pd(release_count, _mm256_setzero_pd(), _CMP_GT_OQ);
        const __m256d attacking =
            _mm256_andnot_pd(releasing, _mm256_cmp_pd(attack_count, attack_frames, _CMP_LT_OQ));
        const __m256d earlier = _mm256_or_pd(releasing, attacking);
        const __m256d decaying = _mm256_andnot_pd(earlier, _mm256_cmp_pd(decay_count, decay_frames, _CMP_LT_OQ));
        const __m256d sustaining = _mm256_andnot_pd(_mm256_or_pd(earlier, decaying), all);
        const __m256d holding = _mm256_and_pd(sustaining, _mm256_cmp_pd(hold_count, hold_frames, _CMP_LE_OQ));
        const bool any_releasing = any(releasing);
        const bool any_attacking = any(attacking);
        const bool any_decaying = any(decaying);
        const __m256d release_step = _mm256_and_pd(releasing, one);
        const __m256d attack_step = _mm256_and_pd(attacking, one);
        const __m256d decay_step = _mm256_and_pd(decaying, one);
        // A sustaining lane's level is the sustain level through the stretch.
        envelope = select(sustaining, sustain_level, envelope);
        // Packed, the envelope's lanes that are not copies.
        __m128d envelope_h = low_half(envelope);
        __m128d attack_count_h = low_half(attack_count);
        __m128d decay_count_h = low_half(decay_count);
        __m128d release_count_h = low_half(release_count);

        while (k < end) {
            // A block of frames, each frame's values summed into the output
            // after the block: four frames at a time, in lane order.
            const int n = end - k < BLOCK ? end - k : BLOCK;
            alignas(32) double values[BLOCK][VOICE_LANES];
            for (int f = 0; f < n; ++f) {
                // A lane's cutoff changes only where its sweep position
                // enters the next step of the curve (or leaves it).
                if constexpr (TUNES) {
                    const int due = _mm_movemask_ps(_mm_cmpge_ps(sweep_position, next_step));
                    if (due != 0) {
                        tune_due_lanes(params, due, sweep_position, damped, coefficient, damping, next_step, state);
                    }
                }

                if constexpr (PACKED) {
                    // The two lanes that are not copies, in half registers.
                    const __m256d o = _mm256_mul_pd(packed_oscillators(wave1, square1, wave2, square2, phases), gains);
                    const __m128d sum = _mm_add_pd(_mm256_castpd256_pd128(o), _mm256_extractf128_pd(o, 1));
                    const __m128d x = half_to_float(_mm_mul_pd(sum, low_half(half_level)));
                    __m128d y = x;
                    if constexpr (filtering) {
                        const __m128d f2 = low_half(coefficient);
                        const __m128d q2 = low_half(damping);
                        const __m128d g2 = low_half(guard);
                        const __m128d old_band = band_h;
                        // Old band and coefficient are floats: fused exactly.
                        const __m128d new_low = _mm_add_pd(_mm_fmadd_pd(old_band, f2, low_h), g2);
                        const __m128d low2 = half_to_float(new_low);
                        const __m128d new_high = _mm_add_pd(
                            _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(_mm_add_pd(x, g2), q2), new_low), _mm_mul_pd(q2, old_band)),
                            g2);
                        const __m128d band2 =
                            half_to_float(_mm_add_pd(_mm_add_pd(_mm_mul_pd(new_high, f2), old_band), g2));
                        low_h = low2;
                        band_h = band2;
                        last_new_high_h = new_high;
                        __m128d high2 = new_high;
                        __m128d notch2 = new_high;
                        if constexpr (high_out) {
                            high2 = half_to_float(new_high);
                            notch2 = half_to_float(_mm_add_pd(_mm_add_pd(low2, high2), g2));
                            high_h = high2;
                            notch_h = notch2;
                        }
                        if constexpr (mode == FILTER_LOW_PASS) y = low2;
                        else if constexpr (mode == FILTER_HIGH_PASS) y = high2;
                        else if constexpr (mode == FILTER_BAND_PASS) y = band2;
                        else if constexpr (mode == FILTER_NOTCH) y = notch2;
                        else y = low_half(spare_output);
                    }

                    __m128d g = low_half(sustain_level);
                    __m128d env = envelope_h;
                    if (any_releasing) {
                        const __m128d count = release_count_h;
                        const __m128d fading =
                            release_zero ? _mm_setzero_pd()
                                         : _mm_mul_pd(_mm_div_pd(count, low_half(release_frames)), env);
                        g = _mm_blendv_pd(g, fading, low_half(releasing));
                        release_count_h = _mm_sub_pd(count, low_half(release_step));
                    }
                    if (any_attacking) {
                        const __m128d count = attack_count_h;
                        const __m128d rising = half_to_float(_mm_div_pd(count, low_half(attack_frames)));
                        env = _mm_blendv_pd(env, rising, low_half(attacking));
                        g = _mm_blendv_pd(g, rising, low_half(attacking));
                        attack_count_h = _mm_add_pd(count, low_half(attack_step));
                    }
                    if (any_decaying) {
                        const __m128d count = decay_count_h;
                        const __m128d falling = half_to_float(_mm_add_pd(
                            low_half(sustain),
                            _mm_mul_pd(_mm_sub_pd(low_half(one), _mm_div_pd(count, low_half(decay_frames))),
                                       low_half(sustain_rest))));
                        env = _mm_blendv_pd(env, falling, low_half(decaying));
                        g = _mm_blendv_pd(g, falling, low_half(decaying));
                        decay_count_h = _mm_add_pd(count, low_half(decay_step));
                    }
                    envelope_h = env;
                    _mm256_store_pd(values[f], _mm256_zextpd128_pd256(_mm_mul_pd(y, g)));
                } else {
                    const __m256d o1 = _mm256_mul_pd(oscillator(wave1, square1, phase1), osc1_gain);
                    const __m256d o2 = _mm256_mul_pd(oscillator(wave2, square2, phase2), osc2_gain);
                    const __m256d x = to_float(_mm256_mul_pd(_mm256_add_pd(o1, o2), half_level));

                    __m256d y = x;
                    if constexpr (filtering) {
                        const __m256d old_band = band;
                        // The guard is added as it is, not tested for as in
                        // the effects' filters: this loop is bound by the
                        // number of its operations, not by the chain.
                        const __m256d new_low = _mm256_add_pd(_mm256_fmadd_pd(old_band, coefficient, low), guard);
                        low = to_float(new_low);
                        const __m256d new_high = _mm256_add_pd(
                            _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_add_pd(x, guard), damping), new_low),
                                          _mm256_mul_pd(damping, old_band)),
                            guard);
                        band = to_float(
                            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(new_high, coefficient), old_band), guard));
                        last_new_high = new_high;
                        if constexpr (high_out) {
                            high = to_float(new_high);
                            notch = to_float(_mm256_add_pd(_mm256_add_pd(low, high), guard));
                        }
                        if constexpr (mode == FILTER_LOW_PASS) y = low;
                        else if constexpr (mode == FILTER_HIGH_PASS) y = high;
                        else if constexpr (mode == FILTER_BAND_PASS) y = band;
                        else if constexpr (mode == FILTER_NOTCH) y = notch;
                        else y = spare_output;
                    }

                    __m256d g = sustain_level;
                    if (any_releasing) {
                        const __m256d fading =
                            release_zero ? _mm256_setzero_pd()
                                         : _mm256_mul_pd(_mm256_div_pd(release_count, release_frames), envelope);
                        g = select(releasing, fading, g);
                        release_count = _mm256_sub_pd(release_count, release_step);
                    }
                    if (any_attacking) {
                        const __m256d rising = to_float(_mm256_div_pd(attack_count, attack_frames));
                        envelope = select(attacking, rising, envelope);
                        g = select(attacking, rising, g);
                        attack_count = _mm256_add_pd(attack_count, attack_step);
                    }
                    if (any_decaying) {
                        const __m256d falling = to_float(_mm256_add_pd(
                            sustain,
                            _mm256_mul_pd(_mm256_sub_pd(one, _mm256_div_pd(decay_count, decay_frames)), sustain_rest)));
                        envelope = select(decaying, falling, envelope);
                        g = select(decaying, falling, g);
                        decay_count = _mm256_add_pd(decay_count, decay_step);
                    }
                    _mm256_store_pd(values[f], _mm256_mul_pd(y, g));
                }

                sweep_position = _mm_add_ps(sweep_position, sweep_increment);
                // A phase past 1 is at most 2, so taking 1 off it is exact.
                if constexpr (PACKED) {
                    phases = to_float(_mm256_add_pd(phases, increments));
                    phases = select(_mm256_cmp_pd(phases, one, _CMP_GT_OQ), _mm256_sub_pd(phases, one), phases);
                } else {
                    phase1 = to_float(_mm256_add_pd(phase1, increment1));
                    phase1 = select(_mm256_cmp_pd(phase1, one, _CMP_GT_OQ), _mm256_sub_pd(phase1, one), phase1);
                    phase2 = to_float(_mm256_add_pd(phase2, increment2));
                    phase2 = select(_mm256_cmp_pd(phase2, one, _CMP_GT_OQ), _mm256_sub_pd(phase2, one), phase2);
                }
            }
            filtered = filtered || (filtering && n > 0);

            if constexpr (VALUES) {
                for (int f = 0; f < n; ++f) {
                    for (int j = 0; j < lanes; ++j) out.values[j][k + f] = values[f][j];
                }
            } else {
                int f = 0;
                for (; f + 4 <= n; f += 4) add_to_four_frames(out.buffer, k + f, values + f, lanes);
                for (; f < n; ++f) add_to_frame(out.buffer, k + f, values[f], lanes);
            }
            k += n;
        }

        if constexpr (PACKED) {
            // The half registers' lanes copied up again.
            envelope = both_halves(envelope_h);
            attack_count = both_halves(attack_count_h);
            decay_count = both_halves(decay_count_h);
            release_count = both_halves(release_count_h);
        }
        // Holding lanes counted every frame of the stretch; a lane past its
        // hold armed its release (a stretch of one frame, unless the
        // release length is 0, when arming changes nothing).
        hold_count = _mm256_add_pd(hold_count, _mm256_and_pd(holding, splat(static_cast<double>(length))));
        release_count = select(_mm256_andnot_pd(holding, sustaining), release_frames, release_count);
        _mm256_store_pd(state.envelope, envelope);
        _mm256_store_pd(state.attack_count, attack_count);
        _mm256_store_pd(state.decay_count, decay_count);
        _mm256_store_pd(state.hold_count, hold_count);
        _mm256_store_pd(state.release_count, release_count);
    }
    if constexpr (PACKED) {
        low = both_halves(low_h);
        band = both_halves(band_h);
        high = both_halves(high_h);
        notch = both_halves(notch_h);
        last_new_high = both_halves(last_new_high_h);
    }
    if (filtered && !high_out) {
        high = to_float(last_new_high);
        notch = to_float(_mm256_add_pd(_mm256_add_pd(low, high), guard));
    }

    if constexpr (PACKED) {
        // Lanes 2 and 3 are copies of lanes 0 and 1 again.
        phase1 = _mm256_permute2f128_pd(phases, phases, 0x00);
        phase2 = _mm256_permute2f128_pd(phases, phases, 0x11);
    }
    _mm256_store_pd(state.phase1, phase1);
    _mm256_store_pd(state.phase2, phase2);
    _mm256_store_pd(state.sweep_position, _mm256_cvtps_pd(sweep_position));
    _mm256_store_pd(state.coefficient, coefficient);
    _mm256_store_pd(state.damping, damping);
    _mm256_store_pd(state.low, low);
    _mm256_store_pd(state.high, high);
    _mm256_store_pd(state.band, band);
    _mm256_store_pd(state.notch, notch);
    return k;
}

#undef ZEF_AVX2

}  // namespace

bool voice_lanes_supported() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

[[gnu::target("avx2,fma")]] int render_lanes(const LaneParams& params, LaneState& state, int lanes,
                                         const LaneOutput& out, int from, int frames) {
    const bool values = out.values != nullptr;
    const auto with_packing = [&]<int MODE, bool PACKED>() {
        if (params.tunes) {
            return values ? run<true, true, MODE, PACKED>(params, state, lanes, out, from, frames)
                          : run<true, false, MODE, PACKED>(params, state, lanes, out, from, frames);
        }
        return values ? run<false, true, MODE, PACKED>(params, state, lanes, out, from, frames)
                      : run<false, false, MODE, PACKED>(params, state, lanes, out, from, frames);
    };
    const auto with_mode = [&]<int MODE>() {
        return lanes <= 2 ? with_packing.template operator()<MODE, true>()
                          : with_packing.template operator()<MODE, false>();
    };
    switch (params.filter_mode) {
        case FILTER_LOW_PASS: return with_mode.template operator()<FILTER_LOW_PASS>();
        case FILTER_HIGH_PASS: return with_mode.template operator()<FILTER_HIGH_PASS>();
        case FILTER_BAND_PASS: return with_mode.template operator()<FILTER_BAND_PASS>();
        case FILTER_NOTCH: return with_mode.template operator()<FILTER_NOTCH>();
        case FILTER_SPARE: return with_mode.template operator()<FILTER_SPARE>();
        default: return with_mode.template operator()<FILTER_BYPASS>();
    }
}

}  // namespace zef

#else  // no x86 lanes

namespace zef {

bool voice_lanes_supported() { return false; }

int render_lanes(const LaneParams&, LaneState&, int, const LaneOutput&, int from, int) { return from; }

}  // namespace zef

#endif
