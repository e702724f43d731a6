// Names of the channel types, from the device kinds.
#include "format/module_format.h"

namespace zef {

const char* channel_type_name(uint8_t type) {
    if (type == CHANNEL_MASTER_TRACK) return "master-track";
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? "unknown" : kind->name;
}

const char* device_class_name(uint8_t type) {
    if (type == CHANNEL_MASTER_TRACK) return "MasterTrack";
    const DeviceKind* kind = find_device_kind(type);
    return kind == nullptr ? "Unknown" : kind->class_name;
}

}  // namespace zef
