// Names of the channel types.
#include "format/module_format.h"

namespace zef {

const char* channel_type_name(uint8_t type) {
    switch (type) {
        case CHANNEL_MASTER_TRACK: return "master-track";
        case CHANNEL_DRUM_SYNTH: return "drum-synth";
        case CHANNEL_CLIPPER: return "clipper";
        case CHANNEL_MONO_SYNTH: return "mono-synth";
        case CHANNEL_RESONANT_FILTER: return "resonant-filter";
        case CHANNEL_STEREO_DELAY: return "stereo-delay";
        case CHANNEL_COMPRESSOR: return "compressor";
        case CHANNEL_POLY_SYNTH: return "poly-synth";
        case CHANNEL_MODULATED_DELAY: return "modulated-delay";
        case CHANNEL_EQUALIZER: return "equalizer";
        case CHANNEL_WAVE_FOLDER: return "wave-folder";
        case CHANNEL_REVERB: return "reverb";
        default: return "unknown";
    }
}

const char* device_class_name(uint8_t type) {
    switch (type) {
        case CHANNEL_MASTER_TRACK: return "MasterTrack";
        case CHANNEL_DRUM_SYNTH: return "DrumSynth";
        case CHANNEL_CLIPPER: return "Clipper";
        case CHANNEL_MONO_SYNTH: return "MonoSynth";
        case CHANNEL_RESONANT_FILTER: return "ResonantFilter";
        case CHANNEL_STEREO_DELAY: return "StereoDelay";
        case CHANNEL_COMPRESSOR: return "Compressor";
        case CHANNEL_POLY_SYNTH: return "PolySynth";
        case CHANNEL_MODULATED_DELAY: return "ModulatedDelay";
        case CHANNEL_EQUALIZER: return "Equalizer";
        case CHANNEL_WAVE_FOLDER: return "WaveFolder";
        case CHANNEL_REVERB: return "Reverb";
        default: return "Unknown";
    }
}

}  // namespace zef
