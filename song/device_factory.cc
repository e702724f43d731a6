// The device factory, keyed on the channel type.
#include "song/device_factory.h"

#include "song/module_format.h"

namespace zef {

std::unique_ptr<Device> create_device(uint8_t type, int row_count, const uint8_t* pattern, int voices,
                                      const DeviceContext& context) {
    (void)row_count;
    (void)pattern;
    (void)voices;
    (void)context;
    switch (type) {
        default:
            return nullptr;
    }
}

}  // namespace zef
