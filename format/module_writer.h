// A module held as plain fields, and its serialisation to the image format.
#pragma once

#include <cstdint>
#include <vector>

#include "format/module_layout.h"

namespace zef {

struct ModuleChannel {
    uint8_t type = 0;
    // Pattern channels (types 1..9, 15, 16).
    uint16_t first_row = 0;
    uint16_t last_row = 0xFFFF;
    uint16_t row_count = 0;
    uint8_t voices = 0;
    // row-major here: row k, column j at k * row_width + j. The writer
    // stores it column-major, as the image wants.
    std::vector<uint8_t> rows;
    // Master track (type 0): one entry per master row.
    std::vector<uint8_t> master_volume;
    std::vector<uint8_t> master_rows_per_beat;
    std::vector<uint8_t> master_bpm;
};

struct ModuleDescription {
    uint8_t bpm = 125;
    uint8_t rows_per_beat = 4;
    int32_t song_rows = 0;
    std::vector<ModuleChannel> channels;  // channel 0 first
    std::vector<uint8_t> order;           // processing order, channel_count entries
    std::vector<Route> routes;
};

// The image bytes. Types 10..14 and above 16 are written as the type byte
// alone (no block), as the format has no block layout for them.
std::vector<uint8_t> write_module(const ModuleDescription& module);

// The inverse of write_module for a validated layout.
ModuleDescription describe_module(const ModuleLayout& layout);

}  // namespace zef
