// The in-memory audio output and its set-up sequence.
#include "host/audio_device.h"

#include <cstring>

namespace zef {

// The window is ignored and any level is accepted; the value is only stored.
AudioResult AudioDevice::set_cooperative_level(const void*, uint32_t level) {
    cooperative_level_ = level;
    return AUDIO_OK;
}

// A buffer's handle is its index in buffers_, which only grows, so handles stay valid. On a size
// mismatch `buffer` is left untouched.
AudioResult AudioDevice::create_buffer(const BufferDescription& description, int& buffer) {
    if (description.size != BUFFER_DESCRIPTION_SIZE) return AUDIO_FAILED;
    Buffer created;
    created.description = description;
    // Copies the format by value, as the caller's may be a local; with none given, the AudioFormat
    // defaults stand.
    if (description.format != nullptr) created.format = *description.format;
    // The fill is non-zero, so a new buffer is not silent until someone clears it. A primary
    // buffer described with 0 bytes stays empty.
    created.bytes.assign(description.buffer_bytes, 0xCD);
    buffers_.push_back(std::move(created));
    buffer = static_cast<int>(buffers_.size()) - 1;
    return AUDIO_OK;
}

AudioResult AudioDevice::set_format(int buffer, const AudioFormat& format) {
    if (buffer < 0 || buffer >= static_cast<int>(buffers_.size())) return AUDIO_FAILED;
    buffers_[buffer].format = format;
    return AUDIO_OK;
}

// `bytes` is 0 whenever the handle is unknown. The pointer leads straight into the buffer's own
// storage, so writes need no copy back in unlock.
uint8_t* AudioDevice::lock(int buffer, uint32_t& bytes) {
    bytes = 0;
    if (buffer < 0 || buffer >= static_cast<int>(buffers_.size())) return nullptr;
    bytes = static_cast<uint32_t>(buffers_[buffer].bytes.size());
    return buffers_[buffer].bytes.data();
}

void AudioDevice::unlock(int) {}

bool open_audio_device(AudioDevice& device, const void* window) {
    if (device.create() != AUDIO_OK) return false;
    if (device.set_cooperative_level(window, COOPERATIVE_PRIORITY) != AUDIO_OK) return false;
    BufferDescription primary;
    primary.flags = BUFFER_PRIMARY;
    int primary_buffer = -1;
    if (device.create_buffer(primary, primary_buffer) != AUDIO_OK) return false;
    // Used twice: set on the primary buffer, then pointed to by the secondary description, so it
    // must outlive that create_buffer call.
    const AudioFormat format;
    if (device.set_format(primary_buffer, format) != AUDIO_OK) return false;
    BufferDescription secondary;
    secondary.flags = BUFFER_SECONDARY_FLAGS;
    secondary.buffer_bytes = SECONDARY_BUFFER_BYTES;
    secondary.format = &format;
    int secondary_buffer = -1;
    if (device.create_buffer(secondary, secondary_buffer) != AUDIO_OK) return false;
    // A lock that gives no region leaves nothing to fill; the set-up still
    // counts as done.
    uint32_t bytes = 0;
    if (uint8_t* region = device.lock(secondary_buffer, bytes); region != nullptr) {
        // Zero is silence in signed 16-bit PCM.
        std::memset(region, 0, bytes);
        device.unlock(secondary_buffer);
    }
    return true;
}

}  // namespace zef
