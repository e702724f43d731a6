// The registry of device kinds: each record agrees with its device, with the
// loader, the factory and the song language, and no two records collide.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "dsp/tables.h"
#include "engine/device_kind.h"
#include "format/module_format.h"
#include "format/module_layout.h"
#include "format/module_writer.h"
#include "language/song_columns.h"
#include "song/device_factory.h"
#include "tests/module_fixture.h"

namespace zef {
namespace {

TEST(DeviceKinds, EveryRecordAgreesWithItsDeviceAndTheSongLanguage) {
    std::set<int> types;
    std::set<std::string> names, words;
    NoiseSource noise(shared_dsp_tables().noise);
    const DeviceContext context{&shared_dsp_tables(), &noise};
    ASSERT_FALSE(device_kinds().empty());
    for (const DeviceKind* kind : device_kinds()) {
        SCOPED_TRACE(kind->name);
        EXPECT_NE(kind->type, CHANNEL_MASTER_TRACK);
        EXPECT_TRUE(types.insert(kind->type).second);
        EXPECT_TRUE(names.insert(kind->name).second);
        EXPECT_TRUE(words.insert(kind->word).second);
        EXPECT_EQ(find_device_kind(kind->type), kind);
        EXPECT_EQ(*types.rbegin(), kind->type);  // listed in type order: each is the largest yet
        EXPECT_EQ(channel_type_from_name(kind->name), kind->type);
        EXPECT_STREQ(channel_type_name(kind->type), kind->name);
        EXPECT_STREQ(channel_type_word(kind->type), kind->word);
        EXPECT_EQ(has_device(kind->type), true);
        EXPECT_EQ(is_generator(kind->type), kind->activity == Activity::IN_WINDOW);
        EXPECT_LE(kind->max_voices, 255);

        std::set<std::string> columns;
        for (const ColumnName& column : kind->params) EXPECT_TRUE(columns.insert(column.name).second) << column.name;

        for (int voices : {0, 1, std::min(kind->max_voices, 10)}) {
            const int width = row_width(kind->type, voices);
            // The song language names every byte of the row, notes last.
            const std::vector<ColumnInfo> info = channel_columns(kind->type, voices);
            ASSERT_EQ(static_cast<int>(info.size()), width) << voices;
            std::set<std::string> unique;
            for (const ColumnInfo& column : info) EXPECT_TRUE(unique.insert(column.name).second) << column.name;
            for (int j = 0; j < width; ++j) {
                EXPECT_EQ(info[j].kind == ColumnKind::NOTE, is_note_column(kind->type, j)) << j;
                EXPECT_EQ(info[j].kind == ColumnKind::NOTE, j >= kind->param_count()) << j;
            }
            // The factory builds the class the record names, over rows of
            // the record's width.
            const std::vector<uint8_t> pattern(2 * static_cast<size_t>(width) + 1, 255);
            const std::unique_ptr<Device> device = create_device(kind->type, 2, pattern.data(), voices, context);
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(device->rows().row_width(), width);
            EXPECT_NE(std::string(typeid(*device).name()).find(kind->class_name), std::string::npos);
        }
    }
    // Type bytes without a record have no device, no width and no name.
    for (int type = 1; type < 256; ++type) {
        if (types.count(type) != 0) continue;
        EXPECT_FALSE(has_device(static_cast<uint8_t>(type))) << type;
        EXPECT_EQ(row_width(static_cast<uint8_t>(type), 3), 0) << type;
        EXPECT_STREQ(channel_type_name(static_cast<uint8_t>(type)), "unknown") << type;
    }
}

// The names that code and tests give the type bytes name the records.
TEST(DeviceKinds, TheTypeNamesOfTheFormatAgreeWithTheRecords) {
    const std::pair<uint8_t, const char*> names[] = {
        {CHANNEL_DRUM_SYNTH, "drum-synth"},     {CHANNEL_CLIPPER, "clipper"},
        {CHANNEL_MONO_SYNTH, "mono-synth"},     {CHANNEL_RESONANT_FILTER, "resonant-filter"},
        {CHANNEL_STEREO_DELAY, "stereo-delay"}, {CHANNEL_COMPRESSOR, "compressor"},
        {CHANNEL_POLY_SYNTH, "poly-synth"},     {CHANNEL_MODULATED_DELAY, "modulated-delay"},
        {CHANNEL_EQUALIZER, "equalizer"},       {CHANNEL_WAVE_FOLDER, "wave-folder"},
        {CHANNEL_REVERB, "reverb"},
    };
    for (const auto& [type, name] : names) {
        const DeviceKind* kind = find_device_kind(type);
        ASSERT_NE(kind, nullptr) << name;
        EXPECT_STREQ(kind->name, name);
    }
    EXPECT_EQ(find_device_kind(CHANNEL_MASTER_TRACK), nullptr);
}

// The loader reads every kind's block with the record's width and voices
// limit, and refuses a type byte that has none.
TEST(DeviceKinds, TheLoaderReadsEveryKindAndRefusesOtherTypes) {
    for (const DeviceKind* kind : device_kinds()) {
        SCOPED_TRACE(kind->name);
        const int voices = std::min(kind->max_voices, 3);
        const std::vector<uint8_t> image = write_module(test::simple_module({test::pattern_channel(kind->type, 4, voices)}, 4));
        ModuleLayout layout;
        LoadError error;
        ASSERT_TRUE(parse_module(image, layout, error)) << describe(error);
        EXPECT_EQ(layout.channels[1].row_width, kind->row_width(voices));
        if (kind->max_voices < 255) {
            const std::vector<uint8_t> over =
                write_module(test::simple_module({test::pattern_channel(kind->type, 0, kind->max_voices + 1)}, 4));
            EXPECT_FALSE(parse_module(over, layout, error));
            EXPECT_NE(error.message.find(kind->name), std::string::npos) << error.message;
        }
    }
    std::vector<uint8_t> image = write_module(test::simple_module({test::pattern_channel(CHANNEL_CLIPPER, 0)}, 4));
    image[12] = 10;  // channel 1's type byte: no kind
    ModuleLayout layout;
    LoadError error;
    EXPECT_FALSE(parse_module(image, layout, error));
    EXPECT_NE(error.message.find("not a known channel type"), std::string::npos) << error.message;
}

}  // namespace
}  // namespace zef
