// Rendering on several threads: the drums' draw counts that place them in
// the noise sequence, and byte-identical output for 1, 2 and 8 threads on
// the embedded song and on generated modules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "testing/module_generator.h"
#include "engine/capabilities.h"
#include "engine/channel_mixer.h"
#include "engine/parallel_walk.h"
#include "render/render_loop.h"
#include "instruments/drum_synth.h"
#include "song/embedded_song.h"
#include "song/song.h"
#include "song/state_digest.h"
#include "tests/instrument_test_support.h"

namespace zef {
namespace {

using D = DrumSynth;

// Random drum rows: triggers, decay times (0 included) and everything else.
testing::Pattern random_drum_rows(testing::ModuleRandom& rng, int rows) {
    testing::Pattern p(rows, D::ROW_WIDTH, 255);
    for (int k = 0; k < rows; ++k) {
        for (int j = 0; j < D::ROW_WIDTH; ++j) {
            if (rng.chance(30)) p.set(k, j, rng.chance(10) ? 0 : static_cast<uint8_t>(rng.below(255)));
        }
        // short decays, so that sections end and restart within a few rows
        if (rng.chance(50)) p.set(k, D::NOISE_DECAY_TIME, static_cast<uint8_t>(rng.below(4)));
        if (rng.chance(50)) p.set(k, D::BLEND_DECAY_TIME, static_cast<uint8_t>(rng.below(4)));
    }
    return p;
}

TEST(DrumDrawCounter, CountsEveryDrawOfRandomDrumsAhead) {
    testing::ModuleRandom rng(7);
    int rows_with_draws = 0;
    int rows_without_draws = 0;
    for (int drum_index = 0; drum_index < 60; ++drum_index) {
        testing::SongContext song;
        const int rows = rng.between(1, 40);
        const std::vector<uint8_t> data = random_drum_rows(rng, rows).column_major();
        DrumSynth drum(rows, data.data(), song.context);
        if (rng.chance(50)) {  // start from a state reached by rendering
            drum.tick();
            testing::Buffer warm(100);
            drum.render(warm.data(), 100, 1.0f);
        }
        DrumDrawCounter counter(drum);
        for (int r = 0; r < rows + 5; ++r) {
            drum.tick();
            counter.tick();
            if (rng.chance(25)) continue;  // not rendered in this row: triggers wait
            const int frames = rng.chance(20) ? rng.between(1, 9) : rng.between(10, 3000);
            testing::Buffer buffer(frames);
            const uint32_t before = song.noise.cursor();
            drum.render(buffer.data(), frames, 1.0f);
            const uint32_t drawn = (song.noise.cursor() - before) & NOISE_CURSOR_MASK;
            ASSERT_EQ(counter.render(frames), drawn) << "drum " << drum_index << " row " << r;
            (drawn == 0 ? rows_without_draws : rows_with_draws)++;
        }
    }
    // Both kinds of rows occurred, and partial rows among them.
    EXPECT_GT(rows_with_draws, 100);
    EXPECT_GT(rows_without_draws, 20);
}

// Collects the mix and the volume of every row.
class MixRecorder : public RowSink {
public:
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override {
        rows.push_back(row_index);
        volumes.push_back(master_volume);
        samples.insert(samples.end(), mix, mix + 2 * frames);
        return fail_at < 0 || row_index < fail_at;
    }
    bool same_as(const MixRecorder& other) const {
        return rows == other.rows && volumes == other.volumes && samples.size() == other.samples.size() &&
               (samples.empty() ||
                std::memcmp(samples.data(), other.samples.data(), samples.size() * sizeof(float)) == 0);
    }
    int32_t fail_at = -1;
    std::vector<int32_t> rows;
    std::vector<uint8_t> volumes;
    std::vector<float> samples;
};

MixRecorder render(std::span<const uint8_t> image, int threads, const std::vector<int>& muted = {}) {
    LoadError error;
    std::unique_ptr<Song> song = Song::load(image, error);
    EXPECT_NE(song, nullptr) << error.message;
    MixRecorder recorder;
    if (!song) return recorder;
    for (int ch : muted) song->set_muted(ch, true);
    EXPECT_TRUE(render_rows(*song, recorder, nullptr, -1, threads));
    return recorder;
}

TEST(ThreadedRender, EmbeddedAndSongLikeModulesGiveTheSameBytes) {
    const std::span<const uint8_t> embedded(EMBEDDED_SONG, EMBEDDED_SONG_SIZE);
    const std::vector<uint8_t> song_like = write_module(testing::song_like_module(160));
    for (std::span<const uint8_t> image : {embedded, std::span<const uint8_t>(song_like)}) {
        LoadError error;
        auto song = Song::load(image, error);
        ASSERT_NE(song, nullptr);
        EXPECT_EQ(serial_walk_reason(*song), nullptr);  // these take the pipeline
        const MixRecorder one = render(image, 1);
        ASSERT_FALSE(one.samples.empty());
        for (int threads : {2, 8, 15}) EXPECT_TRUE(render(image, threads).same_as(one)) << threads << " threads";
    }
}

TEST(ThreadedRender, APolySynthSharingItsRenderGivesTheSameBytes) {
    // Four note columns, notes every 3 rows and short releases: from three
    // sounding voices on, a helper renders half of them, and voices end in
    // the middle of rows.
    ModuleDescription module = testing::poly_scaling_module(1, 90);
    module.channels[1] = testing::poly_line(90, 4, 3, 0, 1, 0, 2);
    testing::set_row(module.channels[1], 0, {128, 0, 2, 150, 110, 136, 0, 3, 150, 0, 1, 1, 90, 80, 20, 160, 70});
    for (int k = 1; k < 90; k += 7) testing::cell(module.channels[1], k, 19) = 0;  // a column at rest now and then
    const std::vector<uint8_t> image = write_module(module);
    const MixRecorder one = render(image, 1);
    for (int threads : {2, 3, 8}) EXPECT_TRUE(render(image, threads).same_as(one)) << threads << " threads";
}

TEST(ThreadedRender, RandomModulesGiveTheSameBytesOnEveryThreadCount) {
    int pipelined = 0;
    int sounding = 0;
    const int modules = 80;
    for (int seed = 1; seed <= modules; ++seed) {
        const std::vector<uint8_t> image = write_module(testing::random_playable_module(static_cast<uint64_t>(seed)));
        LoadError error;
        auto song = Song::load(image, error);
        ASSERT_NE(song, nullptr) << "seed " << seed << ": " << error.message;
        if (serial_walk_reason(*song) == nullptr) ++pipelined;
        std::vector<int> muted;
        testing::ModuleRandom rng(static_cast<uint64_t>(seed) * 31);
        if (rng.chance(20)) muted.push_back(rng.below(song->layout().channel_count));
        const MixRecorder one = render(image, 1, muted);
        bool silent = true;
        for (float v : one.samples) silent = silent && v == 0.0f;
        sounding += silent ? 0 : 1;
        for (int threads : {2, 8}) {
            ASSERT_TRUE(render(image, threads, muted).same_as(one)) << "seed " << seed << ", " << threads << " threads";
        }
    }
    // The modules exercise the pipeline, not only the fallback, and make sound.
    EXPECT_GT(pipelined, modules / 3);
    EXPECT_GT(sounding, modules / 2);
}

TEST(ThreadedRender, SharedRandomModulesGiveTheSameBytes) {
    testing::ModuleRandom rng(2024);
    for (int i = 0; i < 60; ++i) {
        const std::vector<uint8_t> image = write_module(testing::random_valid_module(rng));
        const MixRecorder one = render(image, 1);
        for (int threads : {2, 8}) {
            ASSERT_TRUE(render(image, threads).same_as(one)) << "module " << i << ", " << threads << " threads";
        }
    }
}

// One irregularity each; the pipeline does not follow them, so they take
// the one-thread walk.
TEST(ThreadedRender, IrregularGraphsTakeTheOneThreadWalk) {
    auto base = [] {
        ModuleDescription m = testing::poly_scaling_module(2, 4);  // polys 1, 2 into compressor 3
        return m;
    };
    struct Case {
        const char* name;
        ModuleDescription module;
    };
    std::vector<Case> cases;
    {
        ModuleDescription m = base();
        m.order = {1, 1, 3, 0};  // channel 2 missing, 1 twice
        cases.push_back({"visited twice", m});
    }
    {
        ModuleDescription m = base();
        m.routes.push_back({3, 3, 100});
        cases.push_back({"self route", m});
    }
    {
        ModuleDescription m = base();
        m.channels[0] = testing::empty_pattern(CHANNEL_CLIPPER, 1);
        cases.push_back({"device on channel 0", m});
    }
    {
        ModuleDescription m = base();
        m.channels[2] = testing::empty_pattern(CHANNEL_DRUM_SYNTH, 4);
        m.routes.push_back({1, 2, 255});
        cases.push_back({"drum with input", m});
    }
    for (const Case& c : cases) {
        const std::vector<uint8_t> image = write_module(c.module);
        LoadError error;
        auto song = Song::load(image, error);
        ASSERT_NE(song, nullptr) << c.name << ": " << error.message;
        EXPECT_NE(serial_walk_reason(*song), nullptr) << c.name;
    }
    // Sends into an earlier channel and the master not last are followed.
    ModuleDescription m = base();
    m.routes.push_back({3, 1, 255});
    m.order = {1, 2, 0, 3};  // the compressor last: never visited
    const std::vector<uint8_t> image = write_module(m);
    LoadError error;
    auto song = Song::load(image, error);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(serial_walk_reason(*song), nullptr);
}

// A device the walk knows only by its capabilities: a sum of items, each a
// ramp of its own, rendered whole or in parts.
class SumOfItems final : public DeviceWithState<SumOfItems>, public SplitRender {
public:
    explicit SumOfItems(int items) : DeviceWithState(0, 0, 0, nullptr), items_(items) {}
    void tick() override { ++row_; }
    int render(float* buffer, int frames, float level) override {
        const int count = begin_split(buffer, frames);
        render_part(0, 0, count, buffer, nullptr, frames, level);
        return end_split(buffer, frames, count, count, nullptr);
    }
    SplitRender* split_render() override { return this; }
    int split_group() const override { return 2; }
    int split_capacity() const override { return items_; }
    int begin_split(float* buffer, int frames) override {
        std::fill_n(buffer, 2 * frames, 0.0f);
        return items_ - row_ % 3;  // the count changes from row to row
    }
    void render_part(int, int from, int to, float* buffer, double* values, int frames, float) override {
        for (int k = from; k < to; ++k) {
            for (int i = 0; i < frames; ++i) {
                const double v = std::sin(0.001 * (k + 1) * (i + 1) + row_);
                if (values == nullptr) {
                    buffer[2 * i] = static_cast<float>(buffer[2 * i] + v);
                    buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] + v);
                } else {
                    values[static_cast<size_t>(k - from) * frames + i] = v;
                }
            }
        }
    }
    int end_split(float* buffer, int frames, int count, int from, const double* values) override {
        for (int k = from; k < count; ++k) {
            for (int i = 0; i < frames; ++i) {
                const double v = values[static_cast<size_t>(k - from) * frames + i];
                buffer[2 * i] = static_cast<float>(buffer[2 * i] + v);
                buffer[2 * i + 1] = static_cast<float>(buffer[2 * i + 1] + v);
            }
        }
        return 1;
    }

private:
    int items_;
    int row_ = 0;
};

// Halves what it receives; offers no capability, so it runs as one task.
class Halver final : public DeviceWithState<Halver> {
public:
    Halver() : DeviceWithState(0, 0, 0, nullptr) {}
    void tick() override {}
    int render(float* buffer, int frames, float) override {
        for (int i = 0; i < 2 * frames; ++i) buffer[i] *= 0.5f;
        return 1;
    }
};

TEST(ThreadedRender, DevicesKnownOnlyByTheirCapabilitiesGiveTheSameBits) {
    constexpr int ROWS = 40;
    constexpr int FRAMES = 500;
    struct Graph {
        SumOfItems a{17};  // more groups than parts: the last part takes the rest
        SumOfItems b{5};
        Halver half;
        ChannelMixer mixer;
        Graph()
            : mixer({{Activity::ON_INPUT, 0, 0, nullptr},
                     {Activity::IN_WINDOW, 1, ROWS, &a},
                     {Activity::IN_WINDOW, 5, 20, &b},
                     {Activity::ON_INPUT, 0, 0, &half}},
                    {1, 2, 3, 0}, {{1, 3, 200}, {2, 3, 255}, {3, 0, 255}, {1, 0, 40}}, FRAMES) {}
    };
    Graph serial;
    std::vector<std::vector<float>> expected;
    std::vector<float> mix(2 * FRAMES);
    for (int32_t r = 0; r < ROWS; ++r) {
        for (Device* d : std::initializer_list<Device*>{&serial.a, &serial.b, &serial.half}) d->tick();
        serial.mixer.mix_row(mix.data(), FRAMES, r + 1);
        expected.push_back(mix);
    }
    struct Recorder final : RowSink {
        std::vector<std::vector<float>> rows;
        bool row(int32_t, const float* m, int32_t frames, uint8_t) override {
            rows.emplace_back(m, m + 2 * frames);
            return true;
        }
    };
    for (int threads : {2, 8}) {
        Graph threaded;
        ASSERT_EQ(serial_walk_reason(threaded.mixer), nullptr);
        int32_t counter = 0;
        const std::function<RowStart()> next_row = [&counter] { return RowStart{FRAMES, ++counter, 254}; };
        uint32_t noise_cursor = 0;
        Recorder recorder;
        WalkOptions options;
        options.threads = threads;
        ASSERT_EQ(render_rows_parallel(threaded.mixer, next_row, noise_cursor, FRAMES, recorder, ROWS, options),
                  WalkResult::DONE);
        ASSERT_EQ(recorder.rows.size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r) {
            ASSERT_EQ(std::memcmp(recorder.rows[r].data(), expected[r].data(), expected[r].size() * sizeof(float)), 0)
                << "row " << r << ", " << threads << " threads";
        }
    }
}

TEST(ThreadedRender, AFailingSinkStopsTheRenderAfterItsRow) {
    const std::vector<uint8_t> image = write_module(testing::song_like_module(100));
    for (int threads : {1, 8, 15}) {
        LoadError error;
        auto song = Song::load(image, error);
        ASSERT_NE(song, nullptr);
        MixRecorder recorder;
        recorder.fail_at = 37;
        EXPECT_FALSE(render_rows(*song, recorder, nullptr, -1, threads));
        ASSERT_EQ(recorder.rows.size(), 38u) << threads;
        EXPECT_EQ(recorder.rows.back(), 37);
    }
}

// Starts threads until `limit` have started, then fails as a system that
// gives no more does.
ThreadStarter failing_after(int limit, int& started) {
    return [limit, &started](std::function<void()> body) {
        if (started >= limit) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return std::thread(std::move(body));
    };
}

struct KeptProfiles final : WalkObserver {
    void walk_done(const WalkProfile& profile) override { profiles.push_back(profile); }
    std::vector<WalkProfile> profiles;
};

// A system that gives fewer threads than asked (none at all included): the
// walk goes on with those it gets, down to the one-thread walk, with the
// same bytes; a count past the limit is taken as the limit.
TEST(ThreadedRender, AWalkGoesOnWithTheThreadsTheSystemGives) {
    const std::vector<uint8_t> image = write_module(testing::song_like_module(100));
    const MixRecorder one = render(image, 1);
    for (int limit : {0, 1, 3}) {
        for (int threads : {8, std::numeric_limits<int>::max()}) {
            SCOPED_TRACE(std::to_string(limit) + " of " + std::to_string(threads) + " threads");
            LoadError error;
            auto song = Song::load(image, error);
            ASSERT_NE(song, nullptr);
            int started = 0;
            KeptProfiles observer;
            WalkOptions walk;
            walk.threads = threads;
            walk.start_thread = failing_after(limit, started);
            walk.observer = &observer;
            MixRecorder recorder;
            EXPECT_TRUE(render_rows(*song, recorder, nullptr, -1, walk));
            EXPECT_TRUE(recorder.same_as(one));
            EXPECT_EQ(started, limit);
            // A walk that started no thread renders nothing and hands over
            // to the one-thread walk, which has no profile.
            ASSERT_EQ(observer.profiles.size(), limit > 0 ? 1u : 0u);
            if (limit > 0) EXPECT_EQ(observer.profiles[0].threads, limit);
        }
    }
    // Without a thread the walk leaves everything as it was.
    LoadError error;
    auto song = Song::load(image, error);
    ASSERT_NE(song, nullptr);
    int rows_started = 0;
    const std::function<RowStart()> next_row = [&] {
        ++rows_started;
        return RowStart{song->advance_clock(), song->state().row_counter, song->state().master_volume};
    };
    uint32_t noise_cursor = 12345;
    int started = 0;
    WalkOptions walk;
    walk.threads = 4;
    walk.start_thread = failing_after(0, started);
    MixRecorder recorder;
    EXPECT_EQ(render_rows_parallel(song->mixer(), next_row, noise_cursor, song->longest_row(), recorder, 100, walk),
              WalkResult::NO_THREADS);
    EXPECT_EQ(rows_started, 0);
    EXPECT_TRUE(recorder.rows.empty());
    EXPECT_EQ(noise_cursor, 12345u);
}

// A capture that runs out of memory, on a worker (device_before) or on the
// calling thread (complete): the walk ends and the exception reaches the
// caller, with no thread left running.
TEST(ThreadedRender, WhatATaskThrowsReachesTheCaller) {
    struct Throwing final : StateCapture {
        bool on_worker = true;
        bool wanted(int32_t row) const override { return row == 40; }
        void row_starts(int32_t, uint32_t) override {}
        void device_before(int32_t, int, const Device&) override {
            if (on_worker) throw std::bad_alloc();
        }
        bool complete(int32_t) override {
            if (!on_worker) throw std::bad_alloc();
            return true;
        }
    };
    const std::vector<uint8_t> image = write_module(testing::song_like_module(100));
    for (bool on_worker : {true, false}) {
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(on_worker ? "on a worker, " : "on the caller, ") + std::to_string(threads) +
                         " threads");
            LoadError error;
            auto song = Song::load(image, error);
            ASSERT_NE(song, nullptr);
            Throwing capture;
            capture.on_worker = on_worker;
            MixRecorder recorder;
            EXPECT_THROW(render_rows(*song, recorder, nullptr, -1, threads, &capture), std::bad_alloc);
        }
    }
}

// The profile an observer gets: every chain, times that fit together (the
// critical path's tasks run one after another, so within the wall time).
TEST(ThreadedRender, AnObserverGetsTheWalksProfile) {
    const std::span<const uint8_t> embedded(EMBEDDED_SONG, EMBEDDED_SONG_SIZE);
    LoadError error;
    auto song = Song::load(embedded, error);
    ASSERT_NE(song, nullptr);
    KeptProfiles observer;
    WalkOptions walk;
    walk.threads = 3;
    walk.observer = &observer;
    MixRecorder recorder;
    ASSERT_TRUE(render_rows(*song, recorder, nullptr, 200, walk));
    ASSERT_EQ(observer.profiles.size(), 1u);
    const WalkProfile& p = observer.profiles[0];
    EXPECT_EQ(p.rows, 200);
    EXPECT_EQ(p.threads, 3);
    int renders = 0;
    int64_t chains_busy = 0;
    for (const WalkProfile::Chain& chain : p.chains) {
        renders += std::string(chain.what) == "render" ? 1 : 0;
        chains_busy += chain.busy_ns;
        EXPECT_GE(chain.idle_ns, 0);
    }
    for (size_t c = 1; c < p.chains.size(); ++c) EXPECT_GE(p.chains[c - 1].busy_ns, p.chains[c].busy_ns) << "busiest first";
    int devices = 0;
    for (int ch = 0; ch < song->layout().channel_count; ++ch) devices += song->device(ch) != nullptr ? 1 : 0;
    EXPECT_EQ(renders, devices);  // the song visits every channel with a device once
    EXPECT_EQ(std::count_if(p.chains.begin(), p.chains.end(),
                            [](const WalkProfile::Chain& c) { return std::string(c.what) == "output"; }),
              1);
    EXPECT_GE(p.busy_ns, chains_busy);
    EXPECT_GT(p.critical_path_ns, 0);
    EXPECT_LE(p.critical_path_ns, p.wall_ns);
    EXPECT_LE(p.critical_path_ns, chains_busy);
    const std::string text = describe(p);
    EXPECT_EQ(text.rfind("walk: 200 rows on 3 threads, rings of ", 0), 0u) << text;
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), p.chains.size() + 1);
}

// Saves the state at the start of every `step`-th row into snapshots made
// before the walk, as a seek does, and stops the walk at row `stop_at`.
class EveryStep final : public StateCapture {
public:
    EveryStep(const Song& song, int32_t rows, int32_t step) : song_(song), step_(step) {
        for (int32_t r = step; r < rows; r += step) saved.push_back(song.snapshot());
    }
    bool wanted(int32_t row) const override {
        return row > 0 && row % step_ == 0 && static_cast<size_t>(row / step_ - 1) < saved.size();
    }
    void row_starts(int32_t row, uint32_t noise_cursor) override {
        slot(row).state = song_.state();
        slot(row).noise_cursor = noise_cursor;
    }
    void device_before(int32_t row, int channel, const Device& device) override {
        slot(row).devices[static_cast<size_t>(channel)]->restore_state(device);
    }
    bool complete(int32_t row) override {
        EXPECT_EQ(row, last_complete + step_) << "rows in order";
        last_complete = row;
        return row != stop_at;
    }
    std::vector<SongSnapshot> saved;
    int32_t stop_at = -1;
    int32_t last_complete = 0;

private:
    SongSnapshot& slot(int32_t row) { return saved[static_cast<size_t>(row / step_ - 1)]; }
    const Song& song_;
    int32_t step_;
};

// The states a walk saves on its way are those that the one-thread walk
// has at their rows (by their digests, which cover every field), on every
// thread count; a capture that stops the walk leaves the song in the state
// of the rows it started.
TEST(ThreadedRender, StatesSavedOnTheWayAreThoseOfTheOneThreadWalk) {
    const std::span<const uint8_t> embedded(EMBEDDED_SONG, EMBEDDED_SONG_SIZE);
    constexpr int32_t ROWS = 160;
    const ModuleDescription module = testing::song_like_module(ROWS);
    const std::vector<uint8_t> song_like = write_module(module);
    // The same channels, but only the first channel's sends are heard: the
    // output runs ahead of the chains that nothing reads, which still hold
    // the states back.
    ModuleDescription unread = module;
    std::erase_if(unread.routes, [&](const Route& r) { return r.source != module.order[0]; });
    const std::vector<uint8_t> mostly_unread = write_module(unread);
    constexpr int32_t STEP = 16;
    for (std::span<const uint8_t> image :
         {embedded, std::span<const uint8_t>(song_like), std::span<const uint8_t>(mostly_unread)}) {
        LoadError error;
        auto serial = Song::load(image, error);
        ASSERT_NE(serial, nullptr);
        const std::vector<uint8_t> mutes(static_cast<size_t>(serial->layout().channel_count), 0);
        // The one-thread walk's digests at every row.
        std::vector<StateDigest> expected;
        MixRecorder discard;
        for (int32_t r = 0; r <= ROWS; ++r) {
            StateDigest d;
            ASSERT_TRUE(digest_song_state(*serial, mutes, d));
            expected.push_back(d);
            if (r < ROWS) ASSERT_TRUE(render_rows(*serial, discard, nullptr, 1, 1));
        }
        for (int threads : {1, 3, 8}) {
            for (int32_t stop_at : {-1, 64}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, stop at " + std::to_string(stop_at));
                auto song = Song::load(image, error);
                EveryStep capture(*song, ROWS, STEP);
                capture.stop_at = stop_at;
                MixRecorder recorder;
                EXPECT_EQ(render_rows(*song, recorder, nullptr, ROWS, threads, &capture), stop_at < 0);
                EXPECT_EQ(capture.last_complete, stop_at < 0 ? ROWS - STEP : stop_at);
                for (int32_t r = STEP; r <= capture.last_complete; r += STEP) {
                    StateDigest d;
                    ASSERT_TRUE(digest_snapshot(capture.saved[static_cast<size_t>(r / STEP - 1)], song->layout(), mutes, d));
                    EXPECT_EQ(d, expected[static_cast<size_t>(r)]) << "row " << r;
                }
                const int32_t at = song->state().row_counter;
                if (stop_at < 0) EXPECT_EQ(at, ROWS);
                else EXPECT_GE(at, stop_at);
                StateDigest d;
                ASSERT_TRUE(digest_song_state(*song, mutes, d));
                EXPECT_EQ(d, expected[static_cast<size_t>(at)]) << "after the walk, at row " << at;
            }
        }
    }
}

}  // namespace
}  // namespace zef
