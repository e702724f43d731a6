// The audio output that the loader opens and leaves silent. Nothing is ever
// played: the render is offline. Only the success of the set-up matters.
#pragma once

#include <cstdint>
#include <vector>

namespace zef {

// Result codes of the device calls; 0 is success.
using AudioResult = int32_t;
inline constexpr AudioResult AUDIO_OK = 0;
inline constexpr AudioResult AUDIO_FAILED = -1;

inline constexpr uint32_t COOPERATIVE_PRIORITY = 2;
inline constexpr uint32_t BUFFER_PRIMARY = 0x1;
inline constexpr uint32_t BUFFER_SECONDARY_FLAGS = 0x18100;  // position notify, global focus, position 2
inline constexpr uint32_t BUFFER_DESCRIPTION_SIZE = 36;
inline constexpr uint32_t SECONDARY_BUFFER_BYTES = 352800;  // two seconds of 16-bit stereo at 44.1 kHz

struct AudioFormat {
    uint16_t format_tag = 1;  // PCM
    uint16_t channels = 2;
    uint32_t frames_per_second = 44100;
    uint32_t bytes_per_second = 176400;
    uint16_t block_align = 4;
    uint16_t bits_per_sample = 16;
    uint16_t extra_size = 0;
};

struct BufferDescription {
    uint32_t size = BUFFER_DESCRIPTION_SIZE;
    uint32_t flags = 0;
    uint32_t buffer_bytes = 0;
    const AudioFormat* format = nullptr;
};

// The output device as the loader uses it. The default one lives in memory
// and always succeeds; tests replace steps with failing ones.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual AudioResult create() { return AUDIO_OK; }
    virtual AudioResult set_cooperative_level(const void* window, uint32_t level);
    virtual AudioResult create_buffer(const BufferDescription& description, int& buffer);
    virtual AudioResult set_format(int buffer, const AudioFormat& format);
    // The whole buffer as one region; nullptr when the buffer is unknown.
    virtual uint8_t* lock(int buffer, uint32_t& bytes);
    virtual void unlock(int buffer);

private:
    struct Buffer {
        BufferDescription description;
        AudioFormat format;
        std::vector<uint8_t> bytes;
    };
    std::vector<Buffer> buffers_;
    uint32_t cooperative_level_ = 0;
};

// The handle of the window that owns the console; there is none here.
inline const void* foreground_window() { return nullptr; }

// The set-up steps in their order: device, cooperative level, primary
// buffer, its format, secondary buffer, then a silent fill. False when any
// of the first five fails.
bool open_audio_device(AudioDevice& device, const void* window);

}  // namespace zef
