// Builds the device of a channel from its type and pattern block.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/device.h"

namespace zef {

// A new device for a channel of `type`, or none for a type without a class.
// `pattern` is the channel's column-major pattern: row_count * row_width bytes.
std::unique_ptr<Device> create_device(uint8_t type, int row_count, const uint8_t* pattern, int voices,
                                      const DeviceContext& context);

}  // namespace zef
