// Random modules of drum, mono and poly channels, rendered and hashed, against
// the hashes of an independent model of the tables, filter and instruments
// (tests/reference/instrument_model.py). Each scenario file lists devices
// that share one noise cursor, then per song row the frame count and which
// devices render; every device ticks every row in list order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "song/device_factory.h"
#include "tests/instrument_test_support.h"

namespace zef {
namespace {

// The trailing slash matters, because the names read from expected.txt are appended to this string
// as they stand.
const std::string SCENARIO_DIR = std::string(ZEF_SOURCE_DIR) + "/tests/data/instrument_scenarios/";

// 64-bit FNV-1a: a byte is xored in before the multiply. Swapping the two steps gives a different
// hash and would no longer match expected.txt.
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 0x100000001b3ull;
        }
    }
    // The bytes are split off by shifts, lowest first, so the hash does not depend on the byte
    // order of the host: 258 goes in as 2, 1, 0, 0.
    void i32(int32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
        bytes(b, 4);
    }
};

uint64_t render_scenario(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    int devices = 0;
    in >> devices;
    testing::SongContext song;
    std::vector<std::vector<uint8_t>> patterns(devices);
    // Declared after song and patterns, so the devices are destroyed before the context and the
    // pattern bytes they were created with.
    std::vector<std::unique_ptr<Device>> devs;
    for (int d = 0; d < devices; ++d) {
        int type, voices, rows, length;
        in >> type >> voices >> rows >> length;
        // The spare byte keeps data() pointing at real storage when length is 0.
        patterns[d].resize(static_cast<size_t>(length) + 1);
        for (int i = 0; i < length; ++i) {
            // Read through an int, since >> into a uint8_t would take a single character instead
            // of a number.
            int b;
            in >> b;
            patterns[d][i] = static_cast<uint8_t>(b);
        }
        devs.push_back(create_device(static_cast<uint8_t>(type), rows, patterns[d].data(), voices, song.context));
        EXPECT_NE(devs.back(), nullptr);
    }
    int song_rows = 0;
    in >> song_rows;
    // Room for 88200 stereo frames. Nothing below checks frames against this, so a scenario row
    // must not ask for more.
    std::vector<float> buffer(2 * 88200);
    Fnv hash;
    for (int r = 0; r < song_rows; ++r) {
        int frames;
        in >> frames;
        std::vector<int> mask(devices);
        for (int& m : mask) in >> m;
        for (auto& dev : devs) dev->tick();
        for (int d = 0; d < devices; ++d) {
            if (!mask[d]) continue;
            // The buffer starts as garbage, so a sample that a device leaves alone or merely adds
            // to changes the hash.
            std::fill(buffer.begin(), buffer.begin() + 2 * frames, 123.25f);
            // Reduced to 0 or 1, so the hash depends on whether a device reported output and not
            // on which nonzero value it returned.
            const int result = devs[d]->render(buffer.data(), frames, 1.0f) != 0 ? 1 : 0;
            hash.i32(r);
            hash.i32(d);
            hash.i32(result);
            for (int i = 0; i < 2 * frames; ++i) {
                const uint32_t u = testing::bits(buffer[i]);
                hash.i32(static_cast<int32_t>(u));
            }
        }
    }
    // The fail state sticks, so one check at the end covers every read above. Reaching the end of
    // the file right after the last number sets only eof and passes.
    EXPECT_FALSE(in.fail()) << path;
    return hash.h;
}

TEST(InstrumentScenarios, MatchTheIndependentModel) {
    std::ifstream expected(SCENARIO_DIR + "expected.txt");
    ASSERT_TRUE(expected.good());
    std::string name, hex;
    int count = 0;
    while (expected >> name >> hex) {
        const uint64_t want = std::stoull(hex, nullptr, 16);
        EXPECT_EQ(render_scenario(SCENARIO_DIR + name), want) << name;
        ++count;
    }
    // Without a lower bound, an empty expected.txt would pass with nothing rendered.
    EXPECT_GE(count, 10);
}

}  // namespace
}  // namespace zef
