// The device factory, keyed on the channel type.
#include "song/device_factory.h"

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
#include "format/module_format.h"

namespace zef {

std::unique_ptr<Device> create_device(uint8_t type, int row_count, const uint8_t* pattern, int voices,
                                      const DeviceContext& context) {
    switch (type) {
        case CHANNEL_DRUM_SYNTH:
            return std::make_unique<DrumSynth>(row_count, pattern, context);
        case CHANNEL_MONO_SYNTH:
            return std::make_unique<MonoSynth>(row_count, pattern, context);
        case CHANNEL_POLY_SYNTH:
            return std::make_unique<PolySynth>(row_count, pattern, voices, context);
        case CHANNEL_CLIPPER:
            return std::make_unique<Clipper>(row_count, pattern);
        case CHANNEL_RESONANT_FILTER:
            return std::make_unique<ResonantFilter>(row_count, pattern);
        case CHANNEL_STEREO_DELAY:
            return std::make_unique<StereoDelay>(row_count, pattern);
        case CHANNEL_COMPRESSOR:
            return std::make_unique<Compressor>(row_count, pattern);
        case CHANNEL_MODULATED_DELAY:
            return std::make_unique<ModulatedDelay>(row_count, pattern);
        case CHANNEL_EQUALIZER:
            return std::make_unique<Equalizer>(row_count, pattern);
        case CHANNEL_WAVE_FOLDER:
            return std::make_unique<WaveFolder>(row_count, pattern);
        case CHANNEL_REVERB:
            return std::make_unique<Reverb>(row_count, pattern);
        default:
            return nullptr;
    }
}

}  // namespace zef
