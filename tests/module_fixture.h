// Small modules for tests, built field by field.
#pragma once

#include <cstdint>
#include <vector>

#include "format/module_format.h"
#include "format/module_writer.h"

namespace zef::test {

// A pattern channel with `rows` rows of NO_CHANGE (0 in note columns).
inline ModuleChannel pattern_channel(uint8_t type, int rows, int voices = 0) {
    ModuleChannel channel;
    channel.type = type;
    channel.row_count = static_cast<uint16_t>(rows);
    channel.voices = static_cast<uint8_t>(voices);
    const int width = row_width(type, voices);
    channel.rows.assign(static_cast<size_t>(rows) * width, uint8_t{255});
    return channel;
}

inline ModuleChannel master_track(std::vector<uint8_t> volume, std::vector<uint8_t> rows_per_beat,
                                  std::vector<uint8_t> bpm) {
    ModuleChannel channel;
    channel.type = CHANNEL_MASTER_TRACK;
    channel.master_volume = std::move(volume);
    channel.master_rows_per_beat = std::move(rows_per_beat);
    channel.master_bpm = std::move(bpm);
    return channel;
}

// Master channel 0 plus the given channels, processed in index order with
// the master last, every channel sending into the master at full gain.
inline ModuleDescription simple_module(std::vector<ModuleChannel> channels, int song_rows, uint8_t bpm = 125,
                                       uint8_t rows_per_beat = 4) {
    ModuleDescription module;
    module.bpm = bpm;
    module.rows_per_beat = rows_per_beat;
    module.song_rows = song_rows;
    module.channels.push_back(master_track({}, {}, {}));
    for (ModuleChannel& channel : channels) module.channels.push_back(std::move(channel));
    for (size_t i = 1; i < module.channels.size(); ++i) {
        module.order.push_back(static_cast<uint8_t>(i));
        module.routes.push_back({static_cast<uint8_t>(i), 0, 255});
    }
    module.order.push_back(0);
    return module;
}

}  // namespace zef::test
