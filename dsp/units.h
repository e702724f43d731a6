// The constants that turn pattern bytes into units (seconds, hertz, gains).
// Two kinds live apart here: the _EXACT values are the ratio itself,
// correctly rounded to double; the _F32 values are that ratio first rounded
// to single precision, then widened, as the synthesizers compute with them.
// The two differ from the seventh digit on, and every output bit depends on
// which one a device uses.
#pragma once

#include <cstdint>

namespace zef::units {

// 1 / 255: a byte as a share of full scale.
inline constexpr double BYTE_STEP_EXACT = 1.0 / 255.0;
inline constexpr double BYTE_STEP_F32 = 0.003921568859368563;
// The same in single precision, for the products that devices take in float.
inline constexpr float BYTE_STEP_FLOAT = static_cast<float>(BYTE_STEP_F32);

// 1 / 256: exact in both precisions.
inline constexpr double BYTE_256TH = 0.00390625;

// 1 / 44100: one frame in seconds.
inline constexpr double FRAME_SECONDS_EXACT = 1.0 / 44100.0;
inline constexpr double FRAME_SECONDS_F32 = 2.2675736545352265e-05;

// 1 / 88200: oscillator cycles per frame for each hertz, one octave down.
inline constexpr double CYCLES_PER_HZ_EXACT = 1.1337868480725624e-05;
inline constexpr double CYCLES_PER_HZ_F32 = 1.1337868272676133e-05;

// 22050 / 255: hertz per cutoff byte of the synthesizers' filters.
inline constexpr double CUTOFF_STEP_HZ_F32 = 86.47058868408203;

// Pitch: a semitone (2^(1/12)) and the detune step (1/128 semitone).
inline constexpr double SEMITONE = 1.0594630943592953;
inline constexpr double DETUNE_STEP = 0.0078125;

// Hertz of the filter sweep at full depth.
inline constexpr double SWEEP_DEPTH_HZ = 100.0;

// The master volume byte that leaves the mix as it is: the output is the
// mix times volume / 254. A module starts at it.
inline constexpr uint8_t UNITY_MASTER_VOLUME = 254;

static_assert(BYTE_STEP_F32 == static_cast<double>(static_cast<float>(BYTE_STEP_EXACT)));
static_assert(BYTE_STEP_FLOAT == 1.0f / 255.0f);
static_assert(FRAME_SECONDS_F32 == static_cast<double>(static_cast<float>(FRAME_SECONDS_EXACT)));
static_assert(CYCLES_PER_HZ_EXACT == 1.0 / 88200.0);
static_assert(CYCLES_PER_HZ_F32 == static_cast<double>(static_cast<float>(CYCLES_PER_HZ_EXACT)));
static_assert(CUTOFF_STEP_HZ_F32 == static_cast<double>(static_cast<float>(22050.0 / 255.0)));
static_assert(BYTE_256TH == 1.0 / 256.0 && DETUNE_STEP == 1.0 / 128.0);

}  // namespace zef::units
