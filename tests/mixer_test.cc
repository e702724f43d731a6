// The channel walk: activity, sends and their gains, the master copy.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <vector>

#include "engine/channel_mixer.h"
#include "format/module_format.h"

namespace zef {
namespace {

// Adds `value` to every sample it is given and remembers each render.
class FakeDevice : public DeviceWithState<FakeDevice> {
public:
    // The base gets no rows and a null pattern, which is enough here because tick() reads nothing.
    FakeDevice(float value, int result = 1) : DeviceWithState(0, 0, 0, nullptr), value_(value), result_(result) {}
    void tick() override {}
    // The input is copied to seen before value_ is added, so a test can tell what the mixer
    // delivered from what the device made of it. The returned result_ is how a device reports
    // output, and 0 stands for none.
    int render(float* buffer, int frames, float level) override {
        // The mixer renders at unit level; the gains of the sends are applied outside the device.
        EXPECT_EQ(level, 1.0f);
        seen.assign(buffer, buffer + 2 * frames);
        for (int i = 0; i < 2 * frames; ++i) buffer[i] += value_;
        ++renders;
        return result_;
    }
    std::vector<float> seen;
    int renders = 0;

private:
    float value_;
    int result_;
};

// The default window is wide enough for every row counter these tests use.
MixerChannel channel(uint8_t type, Device* device, int32_t first_row = 0, int32_t last_row = 65535) {
    return MixerChannel{channel_activity(type), first_row, last_row, device};
}

TEST(Mixer, GeneratorWindowIsInclusiveAgainstTheAdvancedCounter) {
    FakeDevice synth(0.5f);
    // The mixer takes the channels, the visiting order and the routes as {source, destination,
    // amount}. Channel 0 ends the order and collects what is heard.
    ChannelMixer mixer({channel(CHANNEL_MASTER_TRACK, nullptr), channel(CHANNEL_POLY_SYNTH, &synth, 3, 4)}, {1, 0},
                       {{1, 0, 255}});
    std::vector<float> out(4);
    const float expected[] = {0.0f, 0.5f, 0.5f, 0.0f, 0.0f};  // row counters 2 .. 6
    for (int counter = 2; counter <= 6; ++counter) {
        mixer.mix_row(out.data(), 2, counter);
        // The last sample of the row is checked. The zeros at counters 5 and 6 also show that the
        // 0.5 of the row before is not left behind in the output.
        EXPECT_EQ(out[3], expected[counter - 2]) << counter;
    }
    EXPECT_EQ(synth.renders, 2);
}

TEST(Mixer, EffectsRenderOnlyWithInputButTheStereoDelayAlways) {
    FakeDevice quiet_synth(0.25f, 0);  // reports no output
    FakeDevice filter(1.0f);
    FakeDevice delay(2.0f);
    // The synth feeds the filter, and the filter and the delay feed the master. Nothing is routed
    // to the delay, so its render cannot be due to input.
    ChannelMixer mixer({channel(CHANNEL_MASTER_TRACK, nullptr), channel(CHANNEL_DRUM_SYNTH, &quiet_synth),
                        channel(CHANNEL_RESONANT_FILTER, &filter), channel(CHANNEL_STEREO_DELAY, &delay)},
                       {1, 2, 3, 0}, {{1, 2, 255}, {2, 0, 255}, {3, 0, 255}});
    std::vector<float> out(2);
    mixer.mix_row(out.data(), 1, 1);
    EXPECT_EQ(quiet_synth.renders, 1);
    EXPECT_EQ(filter.renders, 0);  // the synth's zero result sent nothing
    EXPECT_EQ(delay.renders, 1);
    // The delay's 2.0 alone. Had the filter run, its 1.0 would be added.
    EXPECT_EQ(out[0], 2.0f);
}

TEST(Mixer, SendsAddInRouteOrderWithRoundedGains) {
    FakeDevice a(1.0f);
    FakeDevice b(0.1f);
    FakeDevice sink(0.0f);
    // Channel 3 gets a at 128/255, a again at 0 (marks input only), b at 255.
    ChannelMixer mixer({channel(CHANNEL_MASTER_TRACK, nullptr), channel(CHANNEL_DRUM_SYNTH, &a),
                        channel(CHANNEL_DRUM_SYNTH, &b), channel(CHANNEL_COMPRESSOR, &sink)},
                       {1, 2, 3, 0}, {{1, 3, 128}, {2, 3, 255}, {1, 3, 0}, {3, 0, 255}});
    std::vector<float> out(2);
    mixer.mix_row(out.data(), 1, 1);
    // The amount is multiplied in double by 1/255 held as a float, and the product is rounded to
    // float once. Computing 128.0f / 255.0f instead could differ in the last bit, and the
    // comparisons below are exact.
    const float gain = static_cast<float>(128.0 * static_cast<double>(1.0f / 255.0f));
    const float after_a = static_cast<float>(1.0 * gain + 0.0);
    // This route stands after b's in the list, yet it counts before it: both sends of channel 1
    // belong to its visit, which comes before that of channel 2.
    const float after_zero = static_cast<float>(1.0 * 0.0 + after_a);
    // Amount 255 stands for a gain of exactly 1.0.
    const float after_b = static_cast<float>(static_cast<double>(0.1f) * 1.0 + after_zero);
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0], after_b);
    EXPECT_EQ(sink.seen[1], after_b);
    // The sink adds 0.0 and goes to the master at 255, so the output equals what the sink
    // received.
    EXPECT_EQ(out[0], after_b);
}

TEST(Mixer, ZeroAmountStillMarksInputAndSelfSendsAddAfterRender) {
    FakeDevice synth(1.0f);
    FakeDevice effect(0.5f);
    ChannelMixer mixer({channel(CHANNEL_MASTER_TRACK, nullptr), channel(CHANNEL_MONO_SYNTH, &synth),
                        channel(CHANNEL_CLIPPER, &effect)},
                       {1, 2, 0}, {{1, 2, 0}, {2, 2, 255}, {2, 0, 255}});
    std::vector<float> out(2);
    mixer.mix_row(out.data(), 1, 1);
    // An amount of 0 adds nothing audible but still wakes an effect that renders only on input.
    EXPECT_EQ(effect.renders, 1);
    EXPECT_EQ(effect.seen[0], 0.0f);
    // 0.5 rendered, then doubled by its own send before going to the master.
    EXPECT_EQ(out[0], 1.0f);
}

TEST(Mixer, LastOrderEntryIsNeverVisitedAndChannelZeroIsCopied) {
    FakeDevice first(1.0f);
    FakeDevice last(1.0f);
    // Channel 0 is a device here, visited first; channel 1 stands last.
    ChannelMixer mixer({channel(CHANNEL_MONO_SYNTH, &first), channel(CHANNEL_MONO_SYNTH, &last)}, {0, 1},
                       {{1, 0, 255}});
    std::vector<float> out(2);
    mixer.mix_row(out.data(), 1, 1);
    EXPECT_EQ(last.renders, 0);
    EXPECT_EQ(first.renders, 1);
    EXPECT_EQ(out[0], 1.0f);

    FakeDevice alone(1.0f);
    // A single order entry is also the last one, so nothing is visited. The output still holds 1.0
    // from the first mixer and has to be overwritten with silence.
    ChannelMixer single({channel(CHANNEL_MONO_SYNTH, &alone)}, {0}, {});
    single.mix_row(out.data(), 1, 1);
    EXPECT_EQ(alone.renders, 0);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(Mixer, MutedChannelRendersButSendsNothing) {
    FakeDevice synth(1.0f);
    FakeDevice effect(0.5f);
    ChannelMixer mixer({channel(CHANNEL_MASTER_TRACK, nullptr), channel(CHANNEL_MONO_SYNTH, &synth),
                        channel(CHANNEL_CLIPPER, &effect)},
                       {1, 2, 0}, {{1, 2, 255}, {1, 0, 255}, {2, 0, 255}});
    // Muting acts on the sends, not on the device: the synth still renders, so its state moves on,
    // but the clipper is not marked as having input and stays idle.
    mixer.set_muted(1, true);
    std::vector<float> out(2);
    mixer.mix_row(out.data(), 1, 1);
    EXPECT_EQ(synth.renders, 1);
    EXPECT_EQ(effect.renders, 0);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(Mixer, AddScaledIsDoublePrecision) {
    // 0.1f * 3 + 0.2f rounded once, not twice.
    const float source[] = {0.1f};
    float destination[] = {0.2f};
    // The arguments are source, destination, gain and the number of floats, not of frames.
    add_scaled(source, destination, 3.0f, 1);
    EXPECT_EQ(destination[0], static_cast<float>(static_cast<double>(0.1f) * 3.0 + static_cast<double>(0.2f)));
}

// The sum of sends in one pass against add_scaled of each in turn, onto
// zeros and onto what the destination holds, over lengths that end inside
// and on the pass's blocks.
TEST(Mixer, SumScaledGivesTheBitsOfAddingEachSendInTurn) {
    // A fixed seed makes a failure repeatable, since the output of mt19937 is laid down by the C++
    // standard.
    std::mt19937 rng(7);
    // Gives 0 to n - 1. n must be above 0, as this is a remainder by n.
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int count : {0, 1, 7, 1023, 1024, 1025, 5000}) {
        for (int n : {0, 1, 2, 17}) {
            for (bool onto : {false, true}) {
                std::vector<std::vector<float>> sources(static_cast<size_t>(n), std::vector<float>(count));
                std::vector<ScaledSource> list;
                for (std::vector<float>& source : sources) {
                    // About one sample in nine is a zero, and a negative number times 0.0f is
                    // -0.0f, so both signs of zero occur among the sources.
                    for (float& x : source) x = static_cast<float>(below(2001) - 1000) * (below(9) == 0 ? 0.0f : 1e-3f);
                    list.push_back({source.data(), static_cast<float>(below(256)) / 255.0f});
                }
                std::vector<float> start(count);
                // Negative zeros are sown on purpose. -0.0f stays as it is when nothing is added
                // but becomes 0.0f once 0.0f is added, so a pass that starts from the wrong value
                // or adds a needless zero is caught.
                for (float& x : start) x = below(3) == 0 ? -0.0f : static_cast<float>(below(2001) - 1000) * 1e-3f;
                // Without onto the sum starts at positive zero, so even an empty list of sends
                // must clear the destination.
                std::vector<float> expected = onto ? start : std::vector<float>(count, 0.0f);
                for (const ScaledSource& s : list) add_scaled(s.source, expected.data(), s.gain, count);
                // Starts from the old contents in both modes, so the pass has to discard them
                // itself when onto is false.
                std::vector<float> got = start;
                sum_scaled(list.data(), n, got.data(), count, onto);
                for (int i = 0; i < count; ++i) {
                    // Compared as bits, because == would accept 0.0f for -0.0f.
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expected[i]))
                        << count << " floats, " << n << " sends, onto " << onto << ", at " << i;
                }
            }
        }
    }
}

TEST(Mixer, FullLengthRowsFillTheBuffers) {
    FakeDevice synth(0.75f);
    ChannelMixer mixer({channel(CHANNEL_MASTER_TRACK, nullptr), channel(CHANNEL_MONO_SYNTH, &synth)}, {1, 0},
                       {{1, 0, 255}});
    std::vector<float> out(2 * CHANNEL_BUFFER_FRAMES);
    mixer.mix_row(out.data(), CHANNEL_BUFFER_FRAMES, 1);
    // The first and last samples stand for the whole row; a loop that stopped short would leave
    // the last one at 0.
    EXPECT_EQ(out.front(), 0.75f);
    EXPECT_EQ(out.back(), 0.75f);
    // The fake synth adds to its buffer, so one that kept the first row's 0.75 would now give 1.5.
    mixer.mix_row(out.data(), CHANNEL_BUFFER_FRAMES, 1);  // buffers were cleared again
    EXPECT_EQ(out.back(), 0.75f);
}

// Scales what it receives, adds a value and now and then reports that it
// stayed silent.
class ScalingDevice : public DeviceWithState<ScalingDevice> {
public:
    // silent_every is used as a divisor and must not be 0. At 3, renders 3, 6 and 9 report
    // silence.
    ScalingDevice(float scale, float value, int silent_every)
        : DeviceWithState(0, 0, 0, nullptr), scale_(scale), value_(value), silent_every_(silent_every) {}
    void tick() override {}
    // The output depends on the input, on the place in the buffer and on how many renders went
    // before, so a lost send, a shifted sample or an extra render shows up. On a silent render the
    // buffer has still been changed, and the mixer must not send it on.
    int render(float* buffer, int frames, float) override {
        for (int i = 0; i < 2 * frames; ++i) buffer[i] = buffer[i] * scale_ + value_ * static_cast<float>(i % 7);
        return ++renders_ % silent_every_ == 0 ? 0 : 1;
    }

private:
    float scale_;
    float value_;
    int silent_every_;
    int renders_ = 0;
};

// The walk that pulls each channel's sends against the one that pushes them,
// on random graphs: a channel without a device visited twice (which changes
// no sum) makes the second mixer push. Every output sample the same bits,
// with mutes, silent renders, generator windows and sends that are never
// heard.
TEST(Mixer, PullingSendsGivesThePushingWalksBits) {
    // The numbers repeat from run to run, but std::shuffle may use them differently in another
    // standard library, so graph indices need not match across platforms.
    std::mt19937 rng(12);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int graph = 0; graph < 40; ++graph) {
        SCOPED_TRACE(graph);
        // n is 3 to 12: channel 0 is the master, channels 1 to n - 1 have devices, and channel n
        // is the extra one without a device.
        const int n = 3 + below(10);
        // Each mixer needs its own set of devices with equal settings, because a device counts its
        // renders and sharing one would upset the silent ones.
        std::vector<std::unique_ptr<ScalingDevice>> pulling_devices, pushing_devices;
        std::vector<MixerChannel> channels(static_cast<size_t>(n + 1));
        channels[0] = channel(CHANNEL_MASTER_TRACK, nullptr);
        for (int c = 1; c < n; ++c) {
            const float scale = static_cast<float>(below(200) - 100) * 0.013f;
            const float value = static_cast<float>(below(200) - 100) * 0.001f;
            const int silent = 2 + below(5);
            pulling_devices.push_back(std::make_unique<ScalingDevice>(scale, value, silent));
            pushing_devices.push_back(std::make_unique<ScalingDevice>(scale, value, silent));
            const Activity activity = static_cast<Activity>(below(3));
            // The first row is 0 to 3 and the last 2 to 7, so a window can be empty (3 to 2), and
            // every window closes before the ten rows below are over.
            channels[c] = MixerChannel{activity, below(4), 2 + below(6), nullptr};
        }
        // Channel n has no device.
        channels[n] = MixerChannel{Activity::ON_INPUT, 0, 0, nullptr};
        std::vector<uint8_t> order;
        for (int c = 1; c <= n; ++c) order.push_back(static_cast<uint8_t>(c));
        std::shuffle(order.begin(), order.end(), rng);
        // Channel 0 goes last, outside the shuffle, where it is not visited.
        order.push_back(0);
        std::vector<Route> routes;
        const int count = below(3 * n);
        for (int r = 0; r < count; ++r) {
            // Sources always have a device, while a destination may also be the master or the
            // channel without one.
            const int source = 1 + below(n - 1);
            int destination = below(n + 1);
            // A self send is turned into a send to the master; the test of self sends above covers
            // that case.
            if (destination == source) destination = 0;
            // At least a quarter of the amounts are 0, to exercise sends that only mark input.
            routes.push_back({static_cast<uint8_t>(source), static_cast<uint8_t>(destination),
                              static_cast<uint8_t>(below(4) == 0 ? 0 : below(256))});
        }
        std::vector<MixerChannel> pulling_channels = channels, pushing_channels = channels;
        for (int c = 1; c < n; ++c) {
            pulling_channels[c].device = pulling_devices[c - 1].get();
            pushing_channels[c].device = pushing_devices[c - 1].get();
        }
        std::vector<uint8_t> pushing_order = order;
        // The insert position is at most the one just before the final 0, so channel 0 stays last
        // and the second entry of channel n is really visited.
        pushing_order.insert(pushing_order.begin() + below(static_cast<int>(order.size())), static_cast<uint8_t>(n));
        // 64 is the greatest number of frames a row may have in these mixers, and the rows below
        // draw 1 to 64.
        ChannelMixer pulling(pulling_channels, order, routes, 64);
        ChannelMixer pushing(pushing_channels, pushing_order, routes, 64);
        // Makes sure that two different walks are compared; if both mixers chose the same one, the
        // test would prove nothing.
        ASSERT_TRUE(pulling.pulls());
        ASSERT_FALSE(pushing.pulls());
        const int muted = 1 + below(n - 1);
        if (below(2) == 0) {
            pulling.set_muted(muted, true);
            pushing.set_muted(muted, true);
        }
        // Several rows run through the same mixers, so a buffer or input mark left over from an
        // earlier row would show in a later one.
        for (int row = 1; row <= 10; ++row) {
            const int frames = 1 + below(64);
            std::vector<float> a(2 * static_cast<size_t>(frames)), b(a.size());
            pulling.mix_row(a.data(), frames, row);
            pushing.mix_row(b.data(), frames, row);
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << "row " << row << ", " << i;
            }
        }
    }
}

}  // namespace
}  // namespace zef

namespace zef {
namespace {

TEST(GraphRules, ActivityByKindWindowAndInput) {
    struct Case {
        Activity activity;
        int32_t row_counter;
        bool has_input;
        bool active;
    };
    const Case cases[] = {
        {Activity::IN_WINDOW, 2, false, false}, {Activity::IN_WINDOW, 3, false, true},
        {Activity::IN_WINDOW, 5, false, true},  {Activity::IN_WINDOW, 6, false, false},
        {Activity::IN_WINDOW, 6, true, true},   {Activity::ALWAYS, 0, false, true},
        {Activity::ON_INPUT, 4, false, false},  {Activity::ON_INPUT, 4, true, true},
    };
    for (const Case& c : cases) {
        // The window is 3 to 5, both ends included. Row 6 lies outside, yet a channel with input
        // is active there all the same.
        EXPECT_EQ(channel_active(c.activity, 3, 5, c.row_counter, c.has_input), c.active)
            << static_cast<int>(c.activity) << " at " << c.row_counter << (c.has_input ? " with input" : "");
    }
}

TEST(GraphRules, ASendIsHeardWhenItsDestinationRendersAfterTheSource) {
    const std::vector<uint8_t> order = {1, 2, 1, 3, 0};  // 1 twice; 0 last, never visited
    EXPECT_EQ(visits(order, 1), (std::vector<int>{0, 2}));
    EXPECT_TRUE(visits(order, 0).empty());
    // Five entries less the last one, with the repeated channel 1 counted at both of its places.
    EXPECT_EQ(visited_positions(order), 4);
    struct Case {
        int source;
        bool source_has_device;
        int destination;
        bool heard;
    };
    const Case cases[] = {
        {1, true, 2, true},   // forward
        {2, true, 1, true},   // into the second visit of 1
        {3, true, 2, false},  // 2 has rendered already
        {3, true, 0, true},   // channel 0 is the output, wherever it stands
        {0, true, 1, false},  // 0 stands last: it never renders
        {1, false, 2, false}, // no device, nothing to send
        {4, true, 0, false},  // not in the order at all
    };
    for (const Case& c : cases) {
        // A send is heard if some visit of the destination comes after one of the source. Channel
        // 2 at position 1 reaches channel 1 through its visit at position 2, while channel 3 at
        // position 3 comes too late for channel 2.
        EXPECT_EQ(send_is_heard(order, c.source, c.source_has_device, c.destination), c.heard)
            << c.source << " -> " << c.destination;
    }
}

}  // namespace
}  // namespace zef
