// The registry of device kinds: every channel type that has a device.
#pragma once

#include <cstdint>
#include <span>

#include "engine/device_kind.h"

namespace zef {

// Every device kind, in type order (devices/device_registry.cc lists them).
std::span<const DeviceKind* const> device_kinds();
// The kind of channel type `type`, or null for a type without a device.
const DeviceKind* find_device_kind(uint8_t type);

}  // namespace zef
