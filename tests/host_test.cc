// The standalone host: sample conversion, WAV header, progress bar, and the
// program's output on success and on failure.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <unistd.h>

#include "host/audio_device.h"
#include "host/progress_bar.h"
#include "host/standalone.h"
#include "render/wav_format.h"
#include "song/embedded_song.h"
#include "format/module_layout.h"
#include "tests/test_files.h"

namespace zef {
namespace {

using test::TempDir;
using test::u32_at;

// The expected values follow sample × 127 × volume, cut toward zero and then limited to the 16-bit
// range. At volume 254 the factor is 32258, so 0.75 gives 24193.5 and is stored as 24193, while
// 1.5 gives 48387 and stops at 32767. NaN of either sign must come out as 0.
TEST(Pcm16, TruncatesAndSaturates) {
    struct Case {
        float sample;
        uint8_t volume;
        int16_t expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.5f, 254, 16129},   {-0.5f, 254, -16129}, {0.75f, 254, 24193},  {-0.75f, 254, -24193},
        {1.0f, 254, 32258},   {1.5f, 254, 32767},   {-2.0f, 254, -32768}, {inf, 254, 32767},
        {-inf, 254, -32768},  {0.9f, 0, 0},         {std::nanf(""), 254, 0}, {-std::nanf(""), 7, 0},
        {1.0f / 127.0f, 1, 0},  // 0.99999... truncates to 0
    };
    for (const Case& c : cases) {
        // A nonzero start value makes the cases that expect 0 fail if the conversion writes
        // nothing.
        int16_t out = 1234;
        convert_to_pcm16(&c.sample, &out, 1, c.volume);
        EXPECT_EQ(out, c.expected) << c.sample << " at volume " << int(c.volume);
    }
}

TEST(WavHeader, Pcm16FieldsAndPlaceholder) {
    const auto h = pcm16_header(PLACEHOLDER_DATA_SIZE);
    EXPECT_EQ(std::memcmp(&h[0], "RIFF", 4), 0);
    // The RIFF size leaves out its own 8 bytes of tag and length, so it is the 44-byte header less
    // 8, plus the data: 36 + 1344000.
    EXPECT_EQ(u32_at({h.begin(), h.end()}, 4), 1344036u);
    EXPECT_EQ(std::memcmp(&h[8], "WAVEfmt ", 8), 0);
    // Little-endian fields: a 16-byte chunk, format 1 (PCM), 2 channels, 44100 frames a second
    // (0xAC44), 176400 bytes a second (0x2B110), 4 bytes a frame and 16 bits a sample.
    const uint8_t format[] = {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    EXPECT_EQ(std::memcmp(&h[16], format, sizeof format), 0);
    EXPECT_EQ(std::memcmp(&h[36], "data", 4), 0);
    EXPECT_EQ(u32_at({h.begin(), h.end()}, 40), 1344000u);
}

TEST(WavHeader, FloatHasFactChunk) {
    const auto h = float_header(1000);
    const std::vector<uint8_t> bytes(h.begin(), h.end());
    // A frame is two 4-byte floats, so 1000 frames are 8000 bytes. The header is 58 bytes here,
    // and 50 of them count towards the RIFF size.
    EXPECT_EQ(u32_at(bytes, 4), 50u + 8000u);
    EXPECT_EQ(bytes[20], 3);  // IEEE float
    EXPECT_EQ(bytes[34], 32);
    EXPECT_EQ(std::memcmp(&h[38], "fact", 4), 0);
    EXPECT_EQ(u32_at(bytes, 46), 1000u);
    EXPECT_EQ(std::memcmp(&h[50], "data", 4), 0);
    EXPECT_EQ(u32_at(bytes, 54), 8000u);
}

// Which rows (0-based) are followed by a star, for a song of `rows`.
std::vector<int> star_rows(int rows) {
    char text[8192] = {};
    // The bar writes into memory, so a star shows up as a move of the stream position. Only the
    // fact of a move is recorded: a row that prints several stars still appears once in the
    // result.
    std::FILE* out = ::fmemopen(text, sizeof text, "w");
    ProgressBar bar(out, rows);
    std::vector<int> stars;
    // Taken after the constructor, so that anything it prints is not counted as the first row's
    // star.
    long before = std::ftell(out);
    for (int i = 0; i < rows; ++i) {
        bar.row_done(i);
        const long now = std::ftell(out);
        if (now != before) stars.push_back(i);
        before = now;
    }
    std::fclose(out);
    return stars;
}

TEST(ProgressBar, StarRule) {
    // The expected rows are those where row × 60 / 3368 first reaches a new whole number: row 56
    // gives 0.998 and row 57 gives 1.015. The 59th and last step falls at 3312, since 59 × 3368 /
    // 60 is 3311.9.
    const std::vector<int> long_song = star_rows(3368);
    ASSERT_EQ(long_song.size(), 59u);
    EXPECT_EQ(long_song.front(), 57);
    EXPECT_EQ(long_song.back(), 3312);
    EXPECT_TRUE(star_rows(1).empty());
    EXPECT_EQ(star_rows(2), std::vector<int>{1});
    EXPECT_EQ(star_rows(5), (std::vector<int>{1, 2, 3, 4}));
}

// The empty bar is printed first; the carriage return then goes back to the line's start, where
// the title is printed again and the stars cover the dots.
std::string expected_bar(int stars) {
    std::string bar = " Rendering WAV [" + std::string(60, '.') + "]\r Rendering WAV [";
    return bar + std::string(static_cast<size_t>(stars), '*') + "\n\n";
}

TEST(Standalone, WritesTheEmbeddedSongWithPatchedSizes) {
    TempDir dir;
    // The program is given no output path and writes output.wav to its working directory, hence
    // the change into the temporary one.
    const auto result = test::run("cd '" + dir.path().string() + "' && " + ZEF2WAV_PATH);
    ASSERT_EQ(result.status, 0);
    const std::string head = "\n ( ZEF-Module -> WAV                  )\n ( Standalone version                 )\n ( Built ";
    const std::string tail = "         )\n\n Output file is ( output.wav )\n\n";
    // Checked before the slices below, because substr throws when its start lies beyond the end of
    // the string.
    ASSERT_GE(result.out.size(), head.size() + 20 + tail.size());
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    // "Dec 22 2026 14:18:33": the build date and time as the compiler gives them.
    const std::string stamp = result.out.substr(head.size(), 20);
    const std::string shape = "Aaa 00 0000 00:00:00";
    for (size_t k = 0; k < shape.size(); ++k) {
        const char c = stamp[k];
        // The compiler's date pads a day below 10 with a space, so position 4 may hold a space
        // instead of a digit.
        const bool ok = shape[k] == 'A' ? std::isupper(c) : shape[k] == 'a' ? std::islower(c)
                      : shape[k] == '0' ? (std::isdigit(c) || (k == 4 && c == ' ')) : c == shape[k];
        EXPECT_TRUE(ok) << "banner date/time " << stamp;
    }
    EXPECT_EQ(result.out.substr(head.size() + 20, tail.size()), tail);
    EXPECT_EQ(result.out.substr(head.size() + 20 + tail.size()), expected_bar(60));

    ModuleLayout layout;
    LoadError error;
    // The frame count comes from parsing the same embedded image, so the file's length is checked
    // against the song and not against its own header. Each frame is 4 bytes, 16-bit stereo.
    ASSERT_TRUE(parse_module(std::span<const uint8_t>(EMBEDDED_SONG, EMBEDDED_SONG_SIZE), layout, error));
    const std::vector<uint8_t> wav = test::read_bytes(dir.file("output.wav"));
    ASSERT_EQ(wav.size(), 44 + 4 * layout.total_frames);
    EXPECT_EQ(u32_at(wav, 4), 36 + 4 * layout.total_frames);
    EXPECT_EQ(u32_at(wav, 40), 4 * layout.total_frames);
}

// An audio device whose primary buffer cannot be created.
class FailingAudio : public AudioDevice {
public:
    AudioResult create_buffer(const BufferDescription& description, int& buffer) override {
        // Only the primary buffer is refused; other requests go through to the base device.
        if (description.flags == BUFFER_PRIMARY) return AUDIO_FAILED;
        return AudioDevice::create_buffer(description, buffer);
    }
};

// Runs the standalone render in `dir` and comes back.
int standalone_in(const TempDir& dir, AudioDevice& audio, std::span<const uint8_t> image) {
    // The output name is relative, so the whole process moves into the directory for the render
    // and must move back before other tests use relative paths.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int status = run_standalone(audio, image, "output.wav");
    std::filesystem::current_path(previous);
    return status;
}

TEST(Standalone, AudioFailureLeavesHeaderOnlyFileAndFails) {
    TempDir dir;
    FailingAudio audio;
    EXPECT_EQ(standalone_in(dir, audio, std::span<const uint8_t>(EMBEDDED_SONG, EMBEDDED_SONG_SIZE)), 1);
    const std::vector<uint8_t> wav = test::read_bytes(dir.file("output.wav"));
    ASSERT_EQ(wav.size(), 44u);
    // The sizes must describe a file without data, 36 and 0, and not the placeholder's 1344036 and
    // 1344000.
    EXPECT_EQ(u32_at(wav, 4), 36u);
    EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(Standalone, InvalidModuleLeavesHeaderOnlyFileAndFails) {
    TempDir dir;
    // A plain device, so that the module image is what makes the run fail.
    AudioDevice audio;
    const uint8_t broken[] = {'Z', 'E', 'B', 0, 0, 4, 1, 0, 0, 0, 1};
    EXPECT_EQ(standalone_in(dir, audio, broken), 1);
    EXPECT_EQ(test::read_bytes(dir.file("output.wav")).size(), 44u);
}

TEST(Standalone, UnwritableOutputFailsAndKeepsWhatWasThere) {
    TempDir dir;
    // A directory under the output's name blocks the write whatever the user's permissions, even
    // for root.
    std::filesystem::create_directory(dir.file("output.wav"));
    AudioDevice audio;
    EXPECT_EQ(standalone_in(dir, audio, std::span<const uint8_t>(EMBEDDED_SONG, EMBEDDED_SONG_SIZE)), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("output.wav")));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              1);
}

TEST(AudioDevice, SetUpOrderAndFormat) {
    // Records the calls; the secondary buffer must be filled with zeros.
    class Recorder : public AudioDevice {
    public:
        AudioResult set_cooperative_level(const void* window, uint32_t level) override {
            calls += "level" + std::to_string(level) + " ";
            return AudioDevice::set_cooperative_level(window, level);
        }
        AudioResult create_buffer(const BufferDescription& d, int& buffer) override {
            calls += "buffer" + std::to_string(d.flags) + ":" + std::to_string(d.buffer_bytes) + " ";
            return AudioDevice::create_buffer(d, buffer);
        }
        AudioResult set_format(int buffer, const AudioFormat& f) override {
            calls += "format" + std::to_string(f.frames_per_second) + "/" + std::to_string(f.bytes_per_second) + "/" +
                     std::to_string(f.block_align) + "/" + std::to_string(f.bits_per_sample) + " ";
            return AudioDevice::set_format(buffer, f);
        }
        uint8_t* lock(int buffer, uint32_t& bytes) override {
            // The base call fills in the byte count, so it has to run before the count is copied.
            locked = AudioDevice::lock(buffer, bytes);
            locked_bytes = bytes;
            return locked;
        }
        std::string calls;
        uint8_t* locked = nullptr;
        uint32_t locked_bytes = 0;
    } audio;
    ASSERT_TRUE(open_audio_device(audio, foreground_window()));
    // The order is part of the check: cooperative level, primary buffer of size 0, format, then
    // the secondary buffer. Its 352800 bytes are two seconds at 176400 bytes a second.
    EXPECT_EQ(audio.calls, "level2 buffer1:0 format44100/176400/4/16 buffer98560:352800 ");
    // Without this check a lock that never happened would leave the count at 0, and the loop below
    // would pass without looking at a byte.
    ASSERT_EQ(audio.locked_bytes, 352800u);
    for (uint32_t i = 0; i < audio.locked_bytes; ++i) ASSERT_EQ(audio.locked[i], 0) << i;
}

}  // namespace
}  // namespace zef
