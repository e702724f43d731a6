// A validated view of a module image: every field and block offset, checked
// against the image before anything is built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/route.h"

namespace zef {

struct MasterTrackView {
    size_t block_offset = 0;  // where the channel block starts in the image
    uint16_t length = 0;
    const uint8_t* volume = nullptr;
    const uint8_t* rows_per_beat = nullptr;
    const uint8_t* bpm = nullptr;
};

struct ChannelBlock {
    uint8_t type = 0;
    size_t block_offset = 0;  // start of the channel block in the image
    int32_t first_row = 0;    // generator window, zero-extended
    int32_t last_row = 0;
    int row_count = 0;        // for a master track: its length
    int voices = 0;           // the byte as stored
    int row_width = 0;        // for a master track: 3 (volume, rows per beat, bpm)
    const uint8_t* pattern = nullptr;  // column-major, row_count * row_width bytes
};

struct ModuleLayout {
    uint8_t bpm = 0;
    uint8_t rows_per_beat = 0;
    int32_t song_rows = 0;
    int channel_count = 0;
    std::vector<uint8_t> types;  // by channel
    std::vector<uint8_t> order;  // processing order
    std::vector<Route> routes;   // in image order
    bool has_master_track = false;
    MasterTrackView master;
    std::vector<ChannelBlock> channels;  // by channel
    uint64_t total_frames = 0;           // over all song rows, master track applied
};

// One problem with an image: where it is and what is wrong.
struct LoadError {
    size_t offset = 0;
    std::string message;
    bool at_offset = true;  // false for failures that are not in the image
};

// Parses and validates `image`. On failure fills `error` and returns false;
// the layout then holds nothing to build from.
bool parse_module(std::span<const uint8_t> image, ModuleLayout& layout, LoadError& error);

// Frames of song rows [first, end), master track applied. Rows outside the
// song count nothing.
uint64_t frames_in_rows(const ModuleLayout& layout, int64_t first, int64_t end);

// "at offset 0x3d: route 3 names channel 40, but the module has 12 channels"
std::string describe(const LoadError& error);

}  // namespace zef
