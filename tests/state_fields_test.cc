// The lists of state that devices keep beside their members: every kind
// lists every member, a list that leaves one out is found, and what reads
// the lists (a device's reader, the size of a saved state) reads them whole.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "dsp/state_fields.h"
#include "dsp/tables.h"
#include "effects/clipper.h"
#include "effects/modulated_delay.h"
#include "effects/reverb.h"
#include "effects/stereo_delay.h"
#include "devices/device_registry.h"
#include "instruments/poly_synth.h"
#include "song/device_factory.h"

namespace zef {
namespace {

// Every byte a reader is given, in order.
class Recorder final : public StateReader {
public:
    void read(const void* bytes, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(bytes);
        this->bytes.insert(this->bytes.end(), p, p + size);
    }
    std::vector<uint8_t> bytes;
};

struct Devices {
    NoiseSource noise{shared_dsp_tables().noise};
    DeviceContext context{&shared_dsp_tables(), &noise};
    std::vector<uint8_t> pattern;
    // A device of `kind` over two rows of `row`'s bytes (NO_CHANGE beyond them).
    std::unique_ptr<Device> make(const DeviceKind& kind, int voices, const std::vector<uint8_t>& row = {}) {
        const size_t width = static_cast<size_t>(kind.row_width(voices));
        pattern.assign(2 * width, NO_CHANGE);
        for (size_t j = 0; j < row.size() && j < width; ++j) pattern[2 * j] = pattern[2 * j + 1] = row[j];
        return create_device(kind.type, 2, pattern.data(), voices, context);
    }
};

// Each kind's lists, and those of the records inside them (voices,
// filters, delay lines, sections), agree with where the members lie, and
// its reader gives its state.
TEST(StateFields, EveryKindListsEveryMember) {
    Devices devices;
    for (const DeviceKind* kind : device_kinds()) {
        for (int voices : {0, std::min(kind->max_voices, 10)}) {
            SCOPED_TRACE(std::string(kind->name) + ", voices " + std::to_string(voices));
            const std::unique_ptr<Device> device = devices.make(*kind, voices);
            ASSERT_NE(device, nullptr);
            const StateListGap gap = device->state_list_gap();
            EXPECT_EQ(gap.record, nullptr) << "the list of " << gap.record << " leaves a member out before entry "
                                           << gap.entry;
            Recorder recorder;
            EXPECT_TRUE(device->read_state(recorder));
            EXPECT_GT(recorder.bytes.size(), sizeof(int32_t));
        }
    }
}

// Records whose lists leave a member out, beside the same lists whole.
struct Base {
    virtual ~Base() = default;
    int32_t count = 0;  // leaves tail padding that a derived class fills
};

// Out between two floats: the sizes show it.
struct BetweenFloats {
    float a, left_out, b;
    static constexpr auto state_fields() { return state_list(&BetweenFloats::a, &BetweenFloats::b); }
};
struct BetweenFloatsWhole {
    float a, b, c;
    static constexpr auto state_fields() {
        using R = BetweenFloatsWhole;
        return state_list(&R::a, &R::b, &R::c);
    }
};

// Out where the size rounds up to the alignment of a double anyway: only
// the offsets show it.
struct AbsorbedBySize {
    double d;
    float a, left_out, b, c;
    static constexpr auto state_fields() {
        using R = AbsorbedBySize;
        return state_list(&R::d, &R::a, &R::b, &R::c);
    }
};
struct AbsorbedBySizeWhole {
    double d;
    float a, b, c, e;
    static constexpr auto state_fields() {
        using R = AbsorbedBySizeWhole;
        return state_list(&R::d, &R::a, &R::b, &R::c, &R::e);
    }
};

// Out of a nested record: found through the outer one.
struct Outer {
    int32_t n;
    BetweenFloats inner;
    static constexpr auto state_fields() { return state_list(&Outer::n, &Outer::inner); }
};

// After a base whose tail padding holds the first member; the base itself
// left out.
struct OnTheBase final : Base {
    uint16_t p = 0;
    double x = 0.0;
    static constexpr auto state_fields() { return state_list(&OnTheBase::p, &OnTheBase::x); }
};
struct OnTheBaseWhole final : Base {
    uint16_t p = 0;
    uint8_t q = 0;
    double x = 0.0;
    static constexpr auto state_fields() {
        return state_list(state_base<Base>, &OnTheBaseWhole::p, unlisted(&OnTheBaseWhole::q), &OnTheBaseWhole::x);
    }
};

template <class T>
void expect_gap(const T& value, const char* record, size_t entry) {
    const StateListGap gap = find_state_list_gap(value);
    ASSERT_NE(gap.record, nullptr) << typeid(T).name();
    EXPECT_STREQ(gap.record, record) << typeid(T).name();
    EXPECT_EQ(gap.entry, entry) << typeid(T).name();
}

template <class T>
void expect_whole(const T& value) {
    const StateListGap gap = find_state_list_gap(value);
    EXPECT_EQ(gap.record, nullptr) << typeid(T).name() << ": " << gap.record << " before entry " << gap.entry;
}

TEST(StateFields, AMemberLeftOutIsFound) {
    static_assert(!lists_every_member<BetweenFloats>());
    static_assert(lists_every_member<BetweenFloatsWhole>());
    static_assert(lists_every_member<AbsorbedBySize>());  // the sizes alone miss it
    static_assert(lists_every_member<AbsorbedBySizeWhole>());
    static_assert(!lists_every_member<OnTheBase>());
    static_assert(lists_every_member<OnTheBaseWhole>());

    expect_gap(BetweenFloats{}, typeid(BetweenFloats).name(), 1);
    expect_gap(AbsorbedBySize{}, typeid(AbsorbedBySize).name(), 2);
    expect_gap(Outer{}, typeid(BetweenFloats).name(), 1);
    expect_gap(OnTheBase{}, typeid(OnTheBase).name(), 0);
    expect_whole(BetweenFloatsWhole{});
    expect_whole(AbsorbedBySizeWhole{});
    expect_whole(OnTheBaseWhole{});
}

// What a reader gets: the row cursor, then the fields in list order, a
// delay line's samples among them.
TEST(StateFields, TheReaderGetsTheCursorThenTheFieldsInOrder) {
    Devices devices;
    const std::unique_ptr<Device> clipper = devices.make(Clipper::KIND, 0, {10, 20});
    clipper->tick();
    Recorder recorder;
    ASSERT_TRUE(clipper->read_state(recorder));
    const int32_t cursor = 1;
    uint8_t expected[sizeof cursor + 2] = {};
    std::memcpy(expected, &cursor, sizeof cursor);
    expected[sizeof cursor] = 10;
    expected[sizeof cursor + 1] = 20;
    EXPECT_EQ(recorder.bytes, std::vector<uint8_t>(std::begin(expected), std::end(expected)));

    // Parameters, then each comb's samples, then the comb cursors: a tick
    // clears the combs.
    const std::unique_ptr<Device> reverb = devices.make(Reverb::KIND, 0, {1, 2, 3, 4, 5});
    reverb->tick();
    recorder.bytes.clear();
    ASSERT_TRUE(reverb->read_state(recorder));
    const size_t samples = static_cast<size_t>(std::accumulate(COMB_LENGTHS.begin(), COMB_LENGTHS.end(), 0));
    ASSERT_EQ(recorder.bytes.size(), sizeof cursor + Reverb::COLUMNS + sizeof(float) * samples + sizeof(int32_t) * COMB_COUNT);
    EXPECT_EQ(std::vector<uint8_t>(recorder.bytes.begin() + 4, recorder.bytes.begin() + 9),
              (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// A saved state holds the object and what its fields own: the delay lines'
// samples, the poly synth's voices.
TEST(StateFields, SavedStatesHoldWhatTheListsOwn) {
    Devices devices;
    const size_t comb_samples = static_cast<size_t>(std::accumulate(COMB_LENGTHS.begin(), COMB_LENGTHS.end(), 0));
    struct Case {
        const DeviceKind& kind;
        int voices;
        size_t bytes;
    };
    const Case cases[] = {
        {Clipper::KIND, 0, sizeof(Clipper)},
        {StereoDelay::KIND, 0, sizeof(StereoDelay) + 2 * sizeof(float) * DELAY_LINE_SAMPLES},
        {ModulatedDelay::KIND, 0, sizeof(ModulatedDelay) + sizeof(float) * DELAY_LINE_SAMPLES},
        {Reverb::KIND, 0, sizeof(Reverb) + sizeof(float) * comb_samples},
        {PolySynth::KIND, 0, sizeof(PolySynth)},
        {PolySynth::KIND, 7, sizeof(PolySynth) + 14 * sizeof(PolyVoice)},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<Device> device = devices.make(c.kind, c.voices);
        EXPECT_EQ(device->state_bytes(), c.bytes) << c.kind.name << ", voices " << c.voices;
        EXPECT_EQ(device->save_state()->state_bytes(), c.bytes) << c.kind.name << ", voices " << c.voices;
    }
}

}  // namespace
}  // namespace zef
