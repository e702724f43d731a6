// Writes valid modules of many shapes into a directory: the fuzzer's seeds.
// COUNT of its own shapes (tempo extremes, master track tempo changes, odd
// orders), as many from the tests' random module generator, and one module
// per device type whose pattern holds every byte value in every column.
//   make_seeds DIR [COUNT]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/module_format.h"
#include "format/module_layout.h"
#include "format/module_writer.h"
#include "testing/module_generator.h"

namespace {

// A small deterministic generator, so that the same seeds come out each run.
class Dice {
public:
    explicit Dice(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state_ >> 33);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

private:
    uint64_t state_;
};

// Pattern bytes as songs use them: mostly "no change", some zeros, notes,
// the extremes, and anything.
uint8_t pattern_byte(Dice& dice) {
    switch (dice.below(6)) {
        case 0: case 1: return 255;
        case 2: return 0;
        case 3: return static_cast<uint8_t>(dice.chance(50) ? 254 : 1);
        default: return static_cast<uint8_t>(dice.below(256));
    }
}

// A tempo pair whose row fits the channel buffers (bpm x rows per beat >= 30).
void tempo(Dice& dice, uint8_t& bpm, uint8_t& rows_per_beat) {
    switch (dice.below(4)) {
        case 0:  // the slowest tempo: 88,200 frames a row
            bpm = 30;
            rows_per_beat = 1;
            break;
        case 1:  // the fastest
            bpm = 254;
            rows_per_beat = 254;
            break;
        default:
            bpm = static_cast<uint8_t>(30 + dice.below(200));
            rows_per_beat = static_cast<uint8_t>(1 + dice.below(16));
    }
}

zef::ModuleDescription random_module(Dice& dice) {
    zef::ModuleDescription m;
    tempo(dice, m.bpm, m.rows_per_beat);
    m.song_rows = dice.chance(10) ? -dice.below(5) : 1 + dice.below(dice.chance(20) ? 300 : 12);
    const int count = 1 + dice.below(dice.chance(10) ? 60 : 12);
    for (int ch = 0; ch < count; ++ch) {
        zef::ModuleChannel c;
        const std::vector<uint8_t> kinds = zef::device_types();
        c.type = ch == 0 || dice.chance(5) ? zef::CHANNEL_MASTER_TRACK
                                           : kinds[dice.below(static_cast<int>(kinds.size()))];
        if (c.type == zef::CHANNEL_MASTER_TRACK) {
            const int length = dice.chance(20) ? 0 : 1 + dice.below(20);
            uint8_t bpm = m.bpm, rpb = m.rows_per_beat;
            for (int r = 0; r < length; ++r) {
                const bool change = dice.chance(30);
                if (change) tempo(dice, bpm, rpb);
                c.master_volume.push_back(static_cast<uint8_t>(dice.chance(60) ? 255 : dice.below(255)));
                c.master_rows_per_beat.push_back(change ? rpb : 255);
                c.master_bpm.push_back(change ? bpm : 255);
            }
        } else {
            c.voices = static_cast<uint8_t>(c.type == zef::CHANNEL_POLY_SYNTH ? dice.below(zef::MAX_VOICES + 1)
                                                                               : dice.below(4));
            c.row_count = static_cast<uint16_t>(dice.chance(10) ? 0 : 1 + dice.below(24));
            c.first_row = static_cast<uint16_t>(dice.chance(50) ? 0 : dice.below(8));
            c.last_row = static_cast<uint16_t>(dice.chance(50) ? 65535 : dice.below(32));
            const int width = zef::row_width(c.type, c.voices);
            for (int k = 0; k < c.row_count * width; ++k) c.rows.push_back(pattern_byte(dice));
        }
        m.channels.push_back(c);
    }
    // A processing order that mostly ends on the master channel, sometimes
    // with repeats and in any order.
    for (int ch = 1; ch < count; ++ch) m.order.push_back(static_cast<uint8_t>(ch));
    for (int k = static_cast<int>(m.order.size()) - 1; k > 0; --k) std::swap(m.order[k], m.order[dice.below(k + 1)]);
    m.order.push_back(0);
    if (dice.chance(15)) m.order[dice.below(count)] = static_cast<uint8_t>(dice.below(count));
    const int routes = dice.below(std::min(255, 2 * count + 1));
    for (int r = 0; r < routes; ++r) {
        zef::Route route;
        route.source = static_cast<uint8_t>(dice.below(count));
        route.destination = static_cast<uint8_t>(dice.chance(30) ? 0 : dice.below(count));
        route.amount = static_cast<uint8_t>(dice.chance(50) ? 255 : dice.below(256));
        m.routes.push_back(route);
    }
    return m;
}

bool write_seed(const std::string& directory, const char* prefix, int index, const std::vector<uint8_t>& image) {
    zef::ModuleLayout layout;
    zef::LoadError error;
    if (!zef::parse_module(image, layout, error)) return false;  // a song too long for a WAV, say
    char name[48];
    std::snprintf(name, sizeof name, "/%s-%04d.zef", prefix, index);
    std::FILE* file = std::fopen((directory + name).c_str(), "wb");
    if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s%s\n", directory.c_str(), name);
        std::exit(1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_seeds DIR [COUNT]\n");
        return 2;
    }
    const std::string directory = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    int own = 0;
    for (int k = 0; own < count && k < 100 * count; ++k) {
        Dice dice(static_cast<uint64_t>(k));
        if (write_seed(directory, "shape", own, zef::write_module(random_module(dice)))) ++own;
    }
    int generated = 0;
    for (int k = 0; generated < count && k < 100 * count; ++k) {
        zef::testing::ModuleRandom rng(static_cast<uint64_t>(k));
        if (write_seed(directory, "random", generated, zef::write_module(zef::testing::random_valid_module(rng)))) {
            ++generated;
        }
    }
    int every = 0;
    for (const zef::DeviceKind* kind : zef::device_kinds()) {
        const uint8_t type = kind->type;
        for (int voices : {0, 1, kind->max_voices}) {
            if (voices != 0 && !(kind->reads_voices && kind->note_columns > 0)) continue;
            every += write_seed(directory, "every-value", every,
                                zef::write_module(zef::testing::every_value_module(type, voices)));
        }
    }
    std::printf("%d + %d + %d seeds in %s\n", own, generated, every, directory.c_str());
    return own == count && generated == count ? 0 : 1;
}
