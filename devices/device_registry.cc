// The registry of device kinds: one line per device, in type order.
#include "devices/device_registry.h"
#include "effects/clipper.h"
#include "effects/compressor.h"
#include "effects/equalizer.h"
#include "effects/modulated_delay.h"
#include "effects/resonant_filter.h"
#include "effects/reverb.h"
#include "effects/stereo_delay.h"
#include "effects/wave_folder.h"
#include "instruments/drum_synth.h"
#include "instruments/mono_synth.h"
#include "instruments/poly_synth.h"

namespace zef {

namespace {

// Both functions below read this one table, which holds addresses of the KIND objects, not copies;
// a device left out of it is neither listed nor found.
constexpr const DeviceKind* KINDS[] = {
    &DrumSynth::KIND,
    &Clipper::KIND,
    &MonoSynth::KIND,
    &ResonantFilter::KIND,
    &StereoDelay::KIND,
    &Compressor::KIND,
    &PolySynth::KIND,
    &ModulatedDelay::KIND,
    &Equalizer::KIND,
    &WaveFolder::KIND,
    &Reverb::KIND,
};

}  // namespace

// The span views the static table itself, so it stays valid after the call and callers must not
// free it.
std::span<const DeviceKind* const> device_kinds() { return KINDS; }

const DeviceKind* find_device_kind(uint8_t type) {
    for (const DeviceKind* kind : KINDS) {
        // Matches the stored type, not the position, so type numbers may have gaps; if two entries
        // shared a type, the earlier would win.
        if (kind->type == type) return kind;
    }
    return nullptr;
}

}  // namespace zef
