// The device factory, keyed on the channel type.
#include "song/device_factory.h"

#include "instruments/drum_synth.h"
#include "instruments/mono_synth.h"
#include "instruments/poly_synth.h"
#include "song/module_format.h"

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
        default:
            return nullptr;
    }
}

}  // namespace zef
