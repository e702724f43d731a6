// The record of a device kind: everything the loader, the factory, the song
// language, the module report and the generators need to know about one
// channel type. Each device declares its record beside its class
// (`KIND`, defined constinit so that the registry can be read from any
// static initialiser); one registry lists them (devices/device_registry.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/device.h"
#include "engine/graph_rules.h"

namespace zef {

// A symbolic value of a parameter column in the song language.
struct ValueName {
    const char* name;
    uint8_t value;
};

// A parameter column: its place in the row (the device's column enum), the
// name the song language gives it and any named values.
struct ColumnName {
    int index;
    const char* name;
    std::span<const ValueName> value_names = {};
};

struct DeviceKind {
    uint8_t type;            // the channel type byte
    const char* name;        // "poly-synth": what the tool prints and the song language reads
    const char* class_name;  // "PolySynth"
    const char* word;        // "poly": the song language's stem for naming channels
    std::span<const ColumnName> params;  // the parameter columns, in row order
    // Note columns after the parameters: `note_columns` of them, or that
    // many per voice when the kind reads the voices byte.
    int note_columns;
    bool reads_voices;
    int max_voices;  // the largest voices byte the loader accepts
    Activity activity;
    // A new device over `pattern`: row_count rows of row_width bytes,
    // column-major.
    std::unique_ptr<Device> (*create)(int row_count, const uint8_t* pattern, int voices, const DeviceContext& context);

    int param_count() const { return static_cast<int>(params.size()); }
    // Bytes per pattern row.
    int row_width(int voices) const { return param_count() + (reads_voices ? voices : 1) * note_columns; }
    bool is_generator() const { return activity == Activity::IN_WINDOW; }
};

// True when every column stands at its own index: a record whose names were
// put out of step with the device's column enum fails to compile.
constexpr bool columns_in_order(std::span<const ColumnName> columns) {
    for (size_t j = 0; j < columns.size(); ++j) {
        if (columns[j].index != static_cast<int>(j)) return false;
    }
    return true;
}

// The create function of an effect, built from its pattern alone.
template <typename D>
std::unique_ptr<Device> create_effect(int row_count, const uint8_t* pattern, int, const DeviceContext&) {
    return std::make_unique<D>(row_count, pattern);
}

}  // namespace zef
