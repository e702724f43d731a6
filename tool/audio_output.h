// The system's audio output for `zef play`: 16-bit stereo at 44,100 Hz.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zef::tool {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Queues `frames` interleaved frames, waiting while the device's buffer
    // is full. False with `error` set when the device fails or stops taking
    // samples; `stop` (read between waits) ends the wait early and returns
    // true.
    virtual bool write(const int16_t* interleaved, size_t frames, const std::atomic<bool>& stop, std::string& error) = 0;
    // Frames queued but not yet heard.
    virtual long queued_frames() = 0;
    // Throws away what is queued, so that what comes next is heard at once.
    virtual void discard() = 0;
    // Waits (boundedly) until what is queued has been heard.
    virtual void finish() = 0;
};

// True when this build can play audio.
bool audio_available();

// Opens an ALSA device ("default" unless named) with a buffer of about
// `latency_us`. Null with `error` set (no device, busy, refused format).
std::unique_ptr<AudioOutput> open_audio_output(const std::string& device, unsigned latency_us, std::string& error);

}  // namespace zef::tool
