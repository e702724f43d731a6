// The digest of a song's state: the same state gives the same digest in
// two songs, and two songs whose digests are equal at a row (their pattern
// rows the same from there) go on sample for sample alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "engine/device.h"
#include "engine/device_kind.h"
#include "format/module_format.h"
#include "format/module_writer.h"
#include "song/song.h"
#include "song/state_digest.h"
#include "testing/module_generator.h"

namespace zef {
namespace {

struct Playing {
    explicit Playing(const std::vector<uint8_t>& image) {
        LoadError error;
        song = Song::load(image, error);
        EXPECT_NE(song, nullptr) << error.message;
        mix.resize(2 * static_cast<size_t>(song->longest_row()));
        mutes.assign(static_cast<size_t>(song->layout().channel_count), 0);
    }
    StateDigest digest() {
        StateDigest d;
        EXPECT_TRUE(digest_song_state(*song, mutes, d));
        return d;
    }
    // The next row's samples.
    std::vector<float> row() {
        const int32_t frames = song->begin_row();
        song->mix_row(mix.data(), frames);
        return std::vector<float>(mix.begin(), mix.begin() + 2 * frames);
    }
    std::unique_ptr<Song> song;
    std::vector<float> mix;
    std::vector<uint8_t> mutes;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Random modules of every device kind, each beside a copy with one pattern
// cell changed: at every row after the changed one where the digests are
// equal, every later row's samples are equal too; the unchanged copy's
// digest is the original's at every row, and so is that of a snapshot of
// it.
TEST(StateDigest, EqualDigestsGoOnAlike) {
    testing::ModuleRandom rng(5);
    testing::RandomModuleOptions options;
    options.max_rows = 48;
    options.empty_percent = 80;
    int met = 0;  // pairs that differed and then met again
    for (int m = 0; m < 60; ++m) {
        ModuleDescription module = testing::random_valid_module(rng, options);
        if (module.song_rows <= 0) continue;
        ModuleDescription changed = module;
        std::vector<ModuleChannel*> patterned;
        for (ModuleChannel& ch : changed.channels) {
            if (ch.type != 0 && ch.row_count > 0 && !ch.rows.empty()) patterned.push_back(&ch);
        }
        if (patterned.empty()) continue;
        ModuleChannel& ch = *patterned[static_cast<size_t>(rng.between(0, static_cast<int>(patterned.size()) - 1))];
        const int width = static_cast<int>(ch.rows.size() / ch.row_count);
        const int edit_row = rng.between(0, ch.row_count - 1);
        uint8_t& cell = ch.rows[static_cast<size_t>(edit_row) * width + rng.between(0, width - 1)];
        cell = static_cast<uint8_t>(cell + rng.between(1, 255));

        const std::vector<uint8_t> image = write_module(module);
        Playing a(image), same(image), b(write_module(changed));
        const int rows = a.song->state().song_rows;
        std::vector<std::vector<float>> a_rows, b_rows;
        std::vector<uint8_t> equal;
        for (int r = 0; r <= rows; ++r) {
            const StateDigest d = a.digest();
            ASSERT_EQ(d, same.digest()) << "module " << m << ", row " << r;
            StateDigest saved;
            ASSERT_TRUE(digest_snapshot(a.song->snapshot(), a.song->layout(), a.mutes, saved));
            ASSERT_EQ(saved, d) << "module " << m << ", row " << r;
            equal.push_back(d == b.digest());
            if (r == rows) break;
            a_rows.push_back(a.row());
            same.row();
            b_rows.push_back(b.row());
        }
        bool differed = false;
        for (int r = edit_row + 1; r <= rows; ++r) {
            differed = differed || !equal[static_cast<size_t>(r)];
            if (!equal[static_cast<size_t>(r)]) continue;
            for (int k = r; k < rows; ++k) {
                ASSERT_TRUE(same_bits(a_rows[static_cast<size_t>(k)], b_rows[static_cast<size_t>(k)]))
                    << "module " << m << ": digests equal at row " << r << ", samples differ at row " << k;
            }
            if (differed) ++met;
            break;
        }
    }
    EXPECT_GE(met, 3);
}

// A drum hit into an effect that holds it (a delay line, the reverb's
// combs), in two songs whose first hit differs in level and whose second
// (row 4) is the same: after it the drum's states are equal and only the
// effect's lines still differ, until the echo is heard. Equal digests hold
// only once the rest of the songs sound alike.
TEST(StateDigest, EffectLinesCount) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> first_row;  // the effect's parameters
        bool meets;                      // within the song (the reverb's tail rings on)
    };
    const Case cases[] = {
        {CHANNEL_STEREO_DELAY, {255, 255, 255, 255, 100, 100, 0, 0, 0, 0}, true},
        {CHANNEL_REVERB, {255, 255, 128, 128, 0}, false},
    };
    for (const Case& c : cases) {
        constexpr int ROWS = 64;
        ModuleDescription module;
        module.song_rows = ROWS;
        ModuleChannel master;
        master.master_volume.assign(1, 255);
        master.master_rows_per_beat.assign(1, 255);
        master.master_bpm.assign(1, 255);
        ModuleChannel drum;
        drum.type = CHANNEL_DRUM_SYNTH;
        drum.row_count = ROWS;
        drum.rows.assign(ROWS * 17, 255);
        const uint8_t tone[] = {0, 40, 10, 128, 20, 128};  // sweep pitch .. decay shape
        std::copy(std::begin(tone), std::end(tone), drum.rows.begin());
        drum.rows[14] = 200;           // row 0's hit
        drum.rows[4 * 17 + 14] = 200;  // row 4's
        ModuleChannel effect;
        effect.type = c.type;
        effect.row_count = ROWS;
        effect.rows.assign(ROWS * c.first_row.size(), 255);
        std::copy(c.first_row.begin(), c.first_row.end(), effect.rows.begin());
        module.channels = {master, drum, effect};
        module.order = {1, 2, 0};
        module.routes = {{1, 2, 255}, {2, 0, 255}};
        ModuleDescription softer = module;
        softer.channels[1].rows[14] = 90;
        Playing a(write_module(module)), b(write_module(softer));
        std::vector<std::vector<float>> a_rows, b_rows;
        int met = -1;
        for (int r = 0; r < ROWS; ++r) {
            if (met < 0 && r > 0 && a.digest() == b.digest()) met = r;
            a_rows.push_back(a.row());
            b_rows.push_back(b.row());
        }
        EXPECT_EQ(met > 0, c.meets) << "type " << int{c.type};
        if (met < 0) continue;
        EXPECT_GT(met, 4) << "type " << int{c.type};
        for (int k = met; k < ROWS; ++k) {
            EXPECT_TRUE(same_bits(a_rows[static_cast<size_t>(k)], b_rows[static_cast<size_t>(k)]))
                << "type " << int{c.type} << ": digests equal at row " << met << ", samples differ at row " << k;
        }
    }
}

// The places of the fields a device's reader gives.
class Fields final : public StateReader {
public:
    void read(const void* bytes, size_t size) override {
        runs.push_back({const_cast<uint8_t*>(static_cast<const uint8_t*>(bytes)), size});
    }
    struct Run {
        uint8_t* bytes;
        size_t size;
    };
    std::vector<Run> runs;
};

// Every field that a device lists counts: a saved state with one byte of
// one field changed (the first and the last of a run of numbers, a delay
// line's samples, say) has another digest, and the same once it is changed
// back. Random modules until every kind has been seen mid-song.
TEST(StateDigest, EveryListedFieldCounts) {
    testing::ModuleRandom rng(17);
    testing::RandomModuleOptions options;
    options.max_channels = 16;
    std::set<uint8_t> seen;
    for (int m = 0; m < 400 && seen.size() < device_kinds().size(); ++m) {
        ModuleDescription module = testing::random_valid_module(rng, options);
        Playing a(write_module(module));
        const int rows = std::min(a.song->state().song_rows, 6);
        for (int r = 0; r < rows; ++r) a.row();
        SongSnapshot saved = a.song->snapshot();
        StateDigest plain;
        ASSERT_TRUE(digest_snapshot(saved, a.song->layout(), a.mutes, plain));
        for (size_t c = 0; c < saved.devices.size(); ++c) {
            if (saved.devices[c] == nullptr) continue;
            const uint8_t type = a.song->layout().types[c];
            if (!seen.insert(type).second) continue;
            Fields fields;
            ASSERT_TRUE(saved.devices[c]->read_state(fields));
            for (const Fields::Run& run : fields.runs) {
                for (uint8_t* byte : {run.bytes, run.bytes + run.size - 1}) {
                    *byte ^= 0x10;
                    StateDigest changed;
                    ASSERT_TRUE(digest_snapshot(saved, a.song->layout(), a.mutes, changed));
                    EXPECT_NE(changed, plain) << "type " << int{type} << ", a run of " << run.size << " bytes";
                    *byte ^= 0x10;
                }
            }
            StateDigest back;
            ASSERT_TRUE(digest_snapshot(saved, a.song->layout(), a.mutes, back));
            EXPECT_EQ(back, plain) << "type " << int{type};
        }
    }
    EXPECT_EQ(seen.size(), device_kinds().size());
}

// The mutes a state was rendered with are part of it.
TEST(StateDigest, MutesCount) {
    testing::ModuleRandom rng(9);
    const std::vector<uint8_t> image = write_module(testing::random_valid_module(rng));
    Playing a(image);
    const StateDigest plain = a.digest();
    a.mutes.back() = 1;
    EXPECT_NE(a.digest(), plain);
}

}  // namespace
}  // namespace zef
