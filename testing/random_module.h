// Random valid modules (every channel type, every cell value) for round-trip,
// fuzz and thread tests. Header-only; all state is in the caller's generator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "format/module_format.h"
#include "format/module_writer.h"

namespace zef::testing {

struct RandomModuleOptions {
    int max_channels = 12;     // 1 .. this many channels
    int max_rows = 40;         // pattern rows of a device channel, 0 .. this many
    int max_master_rows = 12;  // master track length, 0 .. this many
    int max_routes = 16;
    int empty_percent = 60;    // share of cells that change nothing
};

inline int random_int(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

inline bool chance(std::mt19937& rng, int percent) { return random_int(rng, 0, 99) < percent; }

inline uint8_t random_byte(std::mt19937& rng) { return static_cast<uint8_t>(random_int(rng, 0, 255)); }

// A pattern channel of `type` with `row_count` rows; cells are empty with
// `empty_percent` chance and any byte 0 .. 255 otherwise.
inline ModuleChannel random_pattern_channel(std::mt19937& rng, uint8_t type, int row_count, int voices,
                                            int empty_percent) {
    ModuleChannel channel;
    channel.type = type;
    channel.row_count = static_cast<uint16_t>(row_count);
    channel.voices = static_cast<uint8_t>(voices);
    // Windows are mostly the defaults; sometimes anything, last before first included.
    channel.first_row = chance(rng, 60) ? 0 : static_cast<uint16_t>(random_int(rng, 0, 65535));
    channel.last_row = chance(rng, 60) ? 65535 : static_cast<uint16_t>(random_int(rng, 0, 65535));
    const int width = row_width(type, voices);
    channel.rows.resize(static_cast<size_t>(row_count) * width);
    for (int k = 0; k < row_count; ++k) {
        for (int j = 0; j < width; ++j) {
            const uint8_t empty = is_note_column(type, j) ? 0 : 255;
            channel.rows[static_cast<size_t>(k) * width + j] = chance(rng, empty_percent) ? empty : random_byte(rng);
        }
    }
    return channel;
}

// A master track of `length` rows with any bytes in it.
inline ModuleChannel random_master_track(std::mt19937& rng, int length, int empty_percent) {
    ModuleChannel channel;
    channel.type = CHANNEL_MASTER_TRACK;
    for (int k = 0; k < length; ++k) {
        channel.master_volume.push_back(chance(rng, empty_percent) ? 255 : random_byte(rng));
        channel.master_rows_per_beat.push_back(chance(rng, empty_percent) ? 255 : random_byte(rng));
        channel.master_bpm.push_back(chance(rng, empty_percent) ? 255 : random_byte(rng));
    }
    return channel;
}

// Clears the tempo cells of the rows that the song applies wherever they
// would take bpm x rows_per_beat below the minimum. The loader applies the
// last master track, and only its rows below song_rows.
inline void make_tempo_valid(ModuleDescription& module) {
    ModuleChannel* master = nullptr;
    for (ModuleChannel& channel : module.channels) {
        if (channel.type == CHANNEL_MASTER_TRACK) master = &channel;
    }
    if (master == nullptr) return;
    int bpm = module.bpm;
    int rows_per_beat = module.rows_per_beat;
    const int64_t applied = std::min<int64_t>(static_cast<int64_t>(master->master_bpm.size()),
                                              std::max<int64_t>(module.song_rows, 0));
    for (int64_t r = 0; r < applied; ++r) {
        uint8_t& rpb_cell = master->master_rows_per_beat[r];
        uint8_t& bpm_cell = master->master_bpm[r];
        const int new_rpb = rpb_cell != 255 ? rpb_cell : rows_per_beat;
        const int new_bpm = bpm_cell != 255 ? bpm_cell : bpm;
        if (new_rpb * new_bpm < MIN_ROWS_PER_MINUTE) {
            rpb_cell = 255;
            bpm_cell = 255;
        } else {
            rows_per_beat = new_rpb;
            bpm = new_bpm;
        }
    }
}

// A random module that parse_module accepts.
inline ModuleDescription random_module(std::mt19937& rng, const RandomModuleOptions& options = {}) {
    ModuleDescription module;
    do {
        module.bpm = static_cast<uint8_t>(random_int(rng, 1, 255));
        module.rows_per_beat = static_cast<uint8_t>(chance(rng, 80) ? random_int(rng, 1, 16) : random_int(rng, 1, 255));
    } while (module.bpm * module.rows_per_beat < MIN_ROWS_PER_MINUTE);
    const int shape = random_int(rng, 0, 9);
    if (shape == 0) {
        module.song_rows = 0;
    } else if (shape == 1) {
        module.song_rows = chance(rng, 50) ? -random_int(rng, 1, 100000) : INT32_MIN;
    } else {
        module.song_rows = random_int(rng, 1, 2 * options.max_rows + 1);
    }

    const int channel_count = random_int(rng, 1, options.max_channels);
    const std::vector<uint8_t> kinds = device_types();
    const int last_kind = static_cast<int>(kinds.size()) - 1;
    for (int i = 0; i < channel_count; ++i) {
        uint8_t type;
        if (i == 0) {
            type = chance(rng, 80) ? uint8_t{CHANNEL_MASTER_TRACK} : kinds[random_int(rng, 0, last_kind)];
        } else {
            type = chance(rng, 5) ? uint8_t{CHANNEL_MASTER_TRACK} : kinds[random_int(rng, 0, last_kind)];
        }
        if (type == CHANNEL_MASTER_TRACK) {
            module.channels.push_back(
                random_master_track(rng, random_int(rng, 0, options.max_master_rows), options.empty_percent));
            continue;
        }
        int voices = 0;
        if (find_device_kind(type)->reads_voices && find_device_kind(type)->note_columns > 0) {
            voices = random_int(rng, 0, find_device_kind(type)->max_voices);
        } else if (chance(rng, 20)) {
            voices = random_int(rng, 0, 255);  // stored, unread
        }
        const int rows = chance(rng, 15) ? 0 : random_int(rng, 0, options.max_rows);
        module.channels.push_back(random_pattern_channel(rng, type, rows, voices, options.empty_percent));
    }
    make_tempo_valid(module);

    const int order_shape = random_int(rng, 0, 9);
    if (order_shape < 7) {
        // Every channel once, master last: what a song gives.
        for (int i = 1; i < channel_count; ++i) module.order.push_back(static_cast<uint8_t>(i));
        std::shuffle(module.order.begin(), module.order.end(), rng);
        module.order.push_back(0);
    } else if (order_shape < 9) {
        for (int i = 0; i < channel_count; ++i) module.order.push_back(static_cast<uint8_t>(i));
        std::shuffle(module.order.begin(), module.order.end(), rng);
    } else {
        for (int i = 0; i < channel_count; ++i) {
            module.order.push_back(static_cast<uint8_t>(random_int(rng, 0, channel_count - 1)));
        }
    }
    const int route_count = random_int(rng, 0, options.max_routes);
    for (int r = 0; r < route_count; ++r) {
        module.routes.push_back({static_cast<uint8_t>(random_int(rng, 0, channel_count - 1)),
                                 static_cast<uint8_t>(random_int(rng, 0, channel_count - 1)), random_byte(rng)});
    }
    return module;
}

// A module of a master track and one channel of `type` whose pattern holds
// every byte in every column: row k, column j holds (k + 7 j) mod 256.
inline ModuleDescription every_value_module(uint8_t type, int voices) {
    ModuleDescription module;
    module.song_rows = 256;
    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    ModuleChannel channel;
    channel.type = type;
    channel.voices = static_cast<uint8_t>(voices);
    channel.row_count = 256;
    const int width = row_width(type, voices);
    for (int k = 0; k < 256; ++k) {
        for (int j = 0; j < width; ++j) channel.rows.push_back(static_cast<uint8_t>((k + 7 * j) % 256));
    }
    module.channels = {master, channel};
    module.order = {1, 0};
    module.routes = {{1, 0, 255}};
    return module;
}

}  // namespace zef::testing
