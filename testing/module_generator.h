// The module generator of the tests, benchmarks and fuzzer, on one random
// source: a song-sized module laid out like a full song, modules with many
// poly synth channels for the scaling figures, random playable modules that
// reach every odd shape of the channel graph, random valid modules with any
// byte in any cell, and modules that hold every value in every column.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "format/module_format.h"
#include "format/module_writer.h"

namespace zef::testing {

// Small deterministic generator (splitmix64), one per module.
class ModuleRandom {
public:
    explicit ModuleRandom(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool chance(int percent) { return below(100) < percent; }
    uint8_t byte() { return static_cast<uint8_t>(next()); }

    // For the standard library's shuffles.
    using result_type = uint64_t;
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return UINT64_MAX; }
    uint64_t operator()() { return next(); }

private:
    uint64_t state_;
};

inline ModuleChannel empty_pattern(uint8_t type, int rows, int voices = 0) {
    ModuleChannel channel;
    channel.type = type;
    channel.row_count = static_cast<uint16_t>(rows);
    channel.voices = static_cast<uint8_t>(voices);
    channel.rows.assign(static_cast<size_t>(rows) * row_width(type, voices), uint8_t{255});
    if (type == CHANNEL_POLY_SYNTH || type == CHANNEL_MONO_SYNTH) {
        const int first_note = type == CHANNEL_POLY_SYNTH ? 17 : 10;
        const int width = row_width(type, voices);
        for (int k = 0; k < rows; ++k) {
            for (int j = first_note; j < width; ++j) channel.rows[static_cast<size_t>(k) * width + j] = 0;
        }
    }
    return channel;
}

inline void set_row(ModuleChannel& channel, int row, std::initializer_list<uint8_t> bytes) {
    const int width = row_width(channel.type, channel.voices);
    int j = 0;
    for (uint8_t b : bytes) channel.rows[static_cast<size_t>(row) * width + j++] = b;
}

inline uint8_t& cell(ModuleChannel& channel, int row, int column) {
    return channel.rows[static_cast<size_t>(row) * row_width(channel.type, channel.voices) + column];
}

inline ModuleChannel master_channel() {
    ModuleChannel master;
    master.type = CHANNEL_MASTER_TRACK;
    master.master_volume = {255};
    master.master_rows_per_beat = {255};
    master.master_bpm = {255};
    return master;
}

// A poly synth line: a chord tone every `step` rows from a small scale,
// filtered with a sweep, released in between.
inline ModuleChannel poly_line(int rows, int voices, int step, int seed, uint8_t filter_mode, uint8_t wave1,
                               uint8_t wave2) {
    ModuleChannel poly = empty_pattern(CHANNEL_POLY_SYNTH, rows, voices);
    set_row(poly, 0, {128, wave1, wave2, 150, 110, 136, 2, 30, 150, 3, 40, filter_mode, 90, 80, 60, 160, 70});
    static constexpr uint8_t SCALE[] = {0x31, 0x33, 0x35, 0x36, 0x38, 0x3A, 0x3C, 0x41, 0x43, 0x45};
    for (int k = 0; k < rows; k += step) {
        for (int v = 0; v < voices; ++v) cell(poly, k, 17 + v) = SCALE[(k / step + 3 * v + seed) % 10];
        if (k + step / 2 < rows && step >= 4) cell(poly, k + step / 2, 17) = 255;
    }
    return poly;
}

// Laid out like a full song: 28 channels (five poly synths, three drums, a
// master chain of compressor, reverb, equalizer and compressor, delays and
// waveshapers on the way), 3000 frames per row.
inline ModuleDescription song_like_module(int rows = 3368) {
    static constexpr uint8_t TYPES[28] = {0, 1, 7, 5, 1, 9, 8, 6, 9, 16, 6, 1, 4, 7, 8,
                                          4, 15, 2, 7, 5, 6, 7, 8, 5, 9, 7, 2, 8};
    static constexpr uint8_t ORDER[28] = {25, 27, 13, 4, 11, 5, 16, 18, 2, 26, 1, 12, 21, 3,
                                          6,  8,  14, 22, 19, 23, 20, 17, 15, 7, 9, 24, 10, 0};
    ModuleDescription module;
    module.bpm = 126;
    module.rows_per_beat = 7;
    module.song_rows = rows;
    module.order.assign(ORDER, ORDER + 28);
    module.routes = {{10, 0, 255}, {2, 3, 255},   {4, 5, 223},   {12, 6, 242},  {5, 6, 36},   {15, 7, 255},
                     {17, 7, 170}, {19, 7, 255},  {20, 7, 109},  {23, 7, 21},   {1, 8, 255},  {7, 9, 57},
                     {24, 10, 255}, {11, 12, 255}, {16, 14, 255}, {14, 15, 112}, {13, 16, 255}, {3, 17, 255},
                     {19, 17, 20}, {18, 19, 255}, {26, 19, 255}, {6, 20, 255},  {8, 20, 255},  {21, 22, 255},
                     {22, 23, 255}, {9, 24, 255},  {25, 26, 255}, {27, 26, 255}, {25, 27, 255}};
    auto window = [&](ModuleChannel c, int first, int last) {
        c.first_row = static_cast<uint16_t>(std::min(first, 65535));
        c.last_row = static_cast<uint16_t>(std::min(last, 65535));
        return c;
    };
    const int scale = std::max(1, rows);
    auto at = [&](int reference_row) { return reference_row * scale / 3368; };
    for (int ch = 0; ch < 28; ++ch) {
        const uint8_t t = TYPES[ch];
        ModuleChannel c;
        switch (t) {
            case 0: c = master_channel(); break;
            case 1: {
                c = empty_pattern(t, rows);
                // ch 1 a tone drum, ch 4 a blend drum, ch 11 a noise drum.
                set_row(c, 0, {48, 3, 40, 128, 60, 64, 40, 120, 30, 100, 50, 90, 20, 200, 0, 0, 0});
                const int every = ch == 1 ? 8 : ch == 4 ? 16 : 4;
                const int trigger = ch == 1 ? 14 : ch == 4 ? 15 : 16;
                for (int k = 0; k < rows; k += every) cell(c, k, trigger) = 220;
                c = window(c, at(160), at(2816));
                break;
            }
            case 7: {
                const int voices = ch == 21 ? 2 : 1;
                const uint8_t mode = ch == 13 ? 1 : ch == 18 ? 2 : ch == 25 ? 3 : 1;
                c = poly_line(rows, voices, ch == 13 ? 16 : 8, ch, mode, ch == 2 ? 2 : 0, ch == 21 ? 4 : 2);
                const int first = ch == 2 ? 480 : ch == 13 ? 0 : ch == 25 ? 1664 : 800;
                const int last = ch == 13 || ch == 21 ? 3296 : 2864;
                c = window(c, at(first), at(last));
                break;
            }
            case 5: c = empty_pattern(t, 1); set_row(c, 0, {200, 200, 90, 80, 40, 52, 0, 0, 100, 90}); break;
            case 9: c = empty_pattern(t, 1); set_row(c, 0, {150, 120, 140, 60, 40, 90, 60, 200, 30}); break;
            case 8: c = empty_pattern(t, 1); set_row(c, 0, {60, 30, static_cast<uint8_t>(ch % 3 + 1)}); break;
            case 6: c = empty_pattern(t, 1); set_row(c, 0, {180, 3, 14}); break;
            case 16: c = empty_pattern(t, 1); set_row(c, 0, {200, 70, 180, 200, 0}); break;
            case 4: {
                c = empty_pattern(t, ch == 15 ? rows : 1);
                set_row(c, 0, {1, 60, 80});
                if (ch == 15) {
                    for (int k = 16; k < rows; k += 16) set_row(c, k, {255, static_cast<uint8_t>(40 + (k / 16) % 80), 255});
                    c = window(c, 0, at(3216));
                }
                break;
            }
            case 15: c = empty_pattern(t, 1); set_row(c, 0, {40, 120, 90}); break;
            case 2: c = empty_pattern(t, 1); set_row(c, 0, {30, 230}); break;
            default: break;
        }
        c.type = t;
        module.channels.push_back(std::move(c));
    }
    return module;
}

// `poly_channels` poly synths, each with one note column, into a compressor
// and on into the master channel; rows of 3000 frames.
inline ModuleDescription poly_scaling_module(int poly_channels, int rows) {
    ModuleDescription module;
    module.bpm = 126;
    module.rows_per_beat = 7;
    module.song_rows = rows;
    module.channels.push_back(master_channel());
    for (int i = 0; i < poly_channels; ++i) {
        module.channels.push_back(poly_line(rows, 1, 8, i, static_cast<uint8_t>(1 + i % 3), 0, 2));
        module.order.push_back(static_cast<uint8_t>(i + 1));
        module.routes.push_back({static_cast<uint8_t>(i + 1), static_cast<uint8_t>(poly_channels + 1), 64});
    }
    ModuleChannel compressor = empty_pattern(CHANNEL_COMPRESSOR, 1);
    set_row(compressor, 0, {180, 3, 14});
    module.channels.push_back(compressor);
    module.order.push_back(static_cast<uint8_t>(poly_channels + 1));
    module.routes.push_back({static_cast<uint8_t>(poly_channels + 1), 0, 255});
    module.order.push_back(0);
    return module;
}

// A random module. Half of them take every byte uniformly (edge values such
// as time 0, threshold 0, modes above 5); the other half keep to musical
// ranges. The graph is irregular now and then: orders that repeat or miss
// channels, the master channel not last, a device on channel 0, routes
// into the sender itself or into channels already visited, sends into drums.
inline ModuleDescription random_playable_module(uint64_t seed) {
    ModuleRandom rng(seed);
    const bool uniform = rng.chance(50);
    ModuleDescription module;
    // 30 .. ~1500 rows a minute: rows of 88,200 down to about 1,700 frames;
    // mostly short rows so that a module renders quickly.
    module.bpm = static_cast<uint8_t>(rng.chance(10) ? rng.between(30, 40) : rng.between(120, 250));
    module.rows_per_beat = static_cast<uint8_t>(module.bpm <= 40 ? 1 : rng.between(4, 8));
    module.song_rows = rng.between(0, 40);
    const std::vector<uint8_t> kinds = device_types();
    const std::vector<uint8_t> generators = device_types(true);
    const int n = rng.between(1, 9);
    const bool device_on_master = rng.chance(5);
    for (int ch = 0; ch < n; ++ch) {
        uint8_t type;
        if (ch == 0 && !device_on_master) type = CHANNEL_MASTER_TRACK;
        else if (rng.chance(45)) type = generators[rng.below(static_cast<int>(generators.size()))];
        else type = kinds[rng.below(static_cast<int>(kinds.size()))];
        if (ch > 0 && rng.chance(3)) type = CHANNEL_MASTER_TRACK;  // a second master track
        ModuleChannel c;
        c.type = type;
        if (type == CHANNEL_MASTER_TRACK) {
            const int length = rng.chance(30) ? 0 : rng.between(1, module.song_rows + 2);
            for (int k = 0; k < length; ++k) {
                c.master_volume.push_back(rng.chance(60) ? 255 : rng.byte() == 255 ? 255 : rng.below(255));
                // Tempos that keep 30 rows a minute or more.
                const bool change = rng.chance(25);
                c.master_rows_per_beat.push_back(change ? static_cast<uint8_t>(rng.between(4, 8)) : 255);
                c.master_bpm.push_back(change ? static_cast<uint8_t>(rng.between(100, 250)) : 255);
            }
        } else {
            const int voices = type == CHANNEL_POLY_SYNTH ? rng.between(0, 3) : rng.chance(10) ? rng.between(1, 5) : 0;
            const int rows = rng.chance(10) ? 0 : rng.between(1, module.song_rows + 3);
            c = empty_pattern(type, rows, voices);
            const int width = row_width(type, voices);
            for (int k = 0; k < rows; ++k) {
                for (int j = 0; j < width; ++j) {
                    uint8_t& b = cell(c, k, j);
                    const bool note_column = is_note_column(type, j);
                    if (uniform) {
                        b = rng.chance(40) ? (note_column ? 0 : 255) : rng.byte();
                    } else if (k == 0 || rng.chance(25)) {
                        if (note_column) b = static_cast<uint8_t>(rng.chance(20) ? 255 : rng.between(0x11, 0x7C));
                        else if (type == CHANNEL_DRUM_SYNTH && j >= 14) b = rng.chance(50) ? 0 : rng.between(1, 254);
                        else b = static_cast<uint8_t>(rng.between(1, 254));
                        const DeviceKind& kind = *find_device_kind(type);
                        if (!note_column && kind.is_generator() && !kind.params[j].value_names.empty()) {
                            // a generator's waveforms and filter modes: a named value
                            b = static_cast<uint8_t>(rng.below(static_cast<int>(kind.params[j].value_names.size())));
                        }
                    }
                }
            }
            if (rng.chance(60)) {
                c.first_row = static_cast<uint16_t>(rng.between(0, module.song_rows / 2 + 1));
                c.last_row = static_cast<uint16_t>(rng.chance(15) ? rng.between(0, module.song_rows + 2)
                                                                  : rng.between(c.first_row, module.song_rows + 2));
            }
        }
        module.channels.push_back(std::move(c));
    }
    // Processing order: mostly a permutation ending on 0.
    for (int ch = 1; ch < n; ++ch) module.order.push_back(static_cast<uint8_t>(ch));
    for (int i = static_cast<int>(module.order.size()) - 1; i > 0; --i) {
        std::swap(module.order[i], module.order[rng.below(i + 1)]);
    }
    module.order.push_back(0);
    if (rng.chance(10)) module.order[rng.below(n)] = static_cast<uint8_t>(rng.below(n));  // a repeat
    if (rng.chance(5)) std::swap(module.order[rng.below(n)], module.order[n - 1]);      // 0 not last
    // Routes: mostly forward along the order, some into the master.
    std::vector<int> position(n, -1);
    for (int p = 0; p < n; ++p) position[module.order[p]] = p;
    const int route_count = rng.between(n, 2 * n + 1);
    for (int r = 0; r < route_count; ++r) {
        Route route;
        // every channel sends somewhere first, then random extra routes
        route.source = static_cast<uint8_t>(r < n ? module.order[r] : rng.below(n));
        if (rng.chance(85)) {
            // forward: into a later channel of the order, or the master
            const int ps = position[route.source] < 0 ? 0 : position[route.source];
            route.destination = rng.chance(40) || ps + 1 >= n ? 0 : module.order[rng.between(ps + 1, n - 1)];
        } else {
            route.destination = static_cast<uint8_t>(rng.below(n));  // anything, itself included
        }
        route.amount = rng.chance(5) ? 0 : rng.chance(40) ? 255 : rng.byte();
        module.routes.push_back(route);
    }
    return module;
}

// ---------------------------------------------------------------------------
// Valid modules of every shape and byte

struct RandomModuleOptions {
    int max_channels = 12;     // 1 .. this many channels
    int max_rows = 40;         // pattern rows of a device channel, 0 .. this many
    int max_master_rows = 12;  // master track length, 0 .. this many
    int max_routes = 16;
    int empty_percent = 60;    // share of cells that change nothing
};

// A pattern channel of `type` with `row_count` rows; cells are empty with
// `empty_percent` chance and any byte 0 .. 255 otherwise.
inline ModuleChannel random_pattern_channel(ModuleRandom& rng, uint8_t type, int row_count, int voices,
                                            int empty_percent) {
    ModuleChannel channel;
    channel.type = type;
    channel.row_count = static_cast<uint16_t>(row_count);
    channel.voices = static_cast<uint8_t>(voices);
    // Windows are mostly the defaults; sometimes anything, last before first included.
    channel.first_row = rng.chance(60) ? 0 : static_cast<uint16_t>(rng.between(0, 65535));
    channel.last_row = rng.chance(60) ? 65535 : static_cast<uint16_t>(rng.between(0, 65535));
    const int width = row_width(type, voices);
    channel.rows.resize(static_cast<size_t>(row_count) * width);
    for (int k = 0; k < row_count; ++k) {
        for (int j = 0; j < width; ++j) {
            const uint8_t empty = is_note_column(type, j) ? 0 : 255;
            channel.rows[static_cast<size_t>(k) * width + j] = rng.chance(empty_percent) ? empty : rng.byte();
        }
    }
    return channel;
}

// A master track of `length` rows with any bytes in it.
inline ModuleChannel random_master_track(ModuleRandom& rng, int length, int empty_percent) {
    ModuleChannel channel;
    channel.type = CHANNEL_MASTER_TRACK;
    for (int k = 0; k < length; ++k) {
        channel.master_volume.push_back(rng.chance(empty_percent) ? 255 : rng.byte());
        channel.master_rows_per_beat.push_back(rng.chance(empty_percent) ? 255 : rng.byte());
        channel.master_bpm.push_back(rng.chance(empty_percent) ? 255 : rng.byte());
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

// A random module that parse_module accepts, any byte in any cell (for
// round trips and the fuzzer's seeds).
inline ModuleDescription random_valid_module(ModuleRandom& rng, const RandomModuleOptions& options = {}) {
    ModuleDescription module;
    do {
        module.bpm = static_cast<uint8_t>(rng.between(1, 255));
        module.rows_per_beat = static_cast<uint8_t>(rng.chance(80) ? rng.between(1, 16) : rng.between(1, 255));
    } while (module.bpm * module.rows_per_beat < MIN_ROWS_PER_MINUTE);
    const int shape = rng.between(0, 9);
    if (shape == 0) {
        module.song_rows = 0;
    } else if (shape == 1) {
        module.song_rows = rng.chance(50) ? -rng.between(1, 100000) : INT32_MIN;
    } else {
        module.song_rows = rng.between(1, 2 * options.max_rows + 1);
    }

    const int channel_count = rng.between(1, options.max_channels);
    const std::vector<uint8_t> kinds = device_types();
    const int last_kind = static_cast<int>(kinds.size()) - 1;
    for (int i = 0; i < channel_count; ++i) {
        uint8_t type;
        if (i == 0) {
            type = rng.chance(80) ? uint8_t{CHANNEL_MASTER_TRACK} : kinds[rng.between(0, last_kind)];
        } else {
            type = rng.chance(5) ? uint8_t{CHANNEL_MASTER_TRACK} : kinds[rng.between(0, last_kind)];
        }
        if (type == CHANNEL_MASTER_TRACK) {
            module.channels.push_back(
                random_master_track(rng, rng.between(0, options.max_master_rows), options.empty_percent));
            continue;
        }
        int voices = 0;
        if (find_device_kind(type)->reads_voices && find_device_kind(type)->note_columns > 0) {
            voices = rng.between(0, find_device_kind(type)->max_voices);
        } else if (rng.chance(20)) {
            voices = rng.between(0, 255);  // stored, unread
        }
        const int rows = rng.chance(15) ? 0 : rng.between(0, options.max_rows);
        module.channels.push_back(random_pattern_channel(rng, type, rows, voices, options.empty_percent));
    }
    make_tempo_valid(module);

    const int order_shape = rng.between(0, 9);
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
            module.order.push_back(static_cast<uint8_t>(rng.between(0, channel_count - 1)));
        }
    }
    const int route_count = rng.between(0, options.max_routes);
    for (int r = 0; r < route_count; ++r) {
        module.routes.push_back({static_cast<uint8_t>(rng.between(0, channel_count - 1)),
                                 static_cast<uint8_t>(rng.between(0, channel_count - 1)), rng.byte()});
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
