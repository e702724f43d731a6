// The device factory: the registry's create function for the channel type.
#include "song/device_factory.h"

#include "devices/device_registry.h"

namespace zef {

std::unique_ptr<Device> create_device(uint8_t type, int row_count, const uint8_t* pattern, int voices,
                                      const DeviceContext& context) {
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? nullptr : kind->create(row_count, pattern, voices, context);
}

}  // namespace zef
