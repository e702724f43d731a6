// AudioOutput over ALSA (libasound): interleaved S16_LE, two channels.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tool/audio_output.h"

namespace zef::tool {

namespace {

// A device that takes nothing for this long has stopped: report it rather
// than wait for ever.
constexpr int STALL_MS = 3000;

class AlsaOutput : public AudioOutput {
public:
    explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~AlsaOutput() override { snd_pcm_close(pcm_); }

    bool write(const int16_t* interleaved, size_t frames, const std::atomic<bool>& stop, std::string& error) override {
        int waited_ms = 0;
        while (frames > 0 && !stop) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, interleaved, frames);
            if (n > 0) {
                interleaved += 2 * static_cast<size_t>(n);
                frames -= static_cast<size_t>(n);
                waited_ms = 0;
                continue;
            }
            if (n == -EAGAIN || n == 0) {
                // The buffer is full: wait for room in short steps, so that
                // a stop is seen at once and a stalled device is noticed.
                const int ready = snd_pcm_wait(pcm_, 100);
                if (ready == 0) {
                    waited_ms += 100;
                    if (waited_ms >= STALL_MS) {
                        error = "the audio device stopped taking samples";
                        return false;
                    }
                } else if (ready < 0 && !recover(static_cast<int>(ready), error)) {
                    return false;
                }
                continue;
            }
            if (!recover(static_cast<int>(n), error)) return false;
        }
        return true;
    }

    long queued_frames() override {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) < 0) return 0;
        return std::max<long>(delay, 0);
    }

    void discard() override {
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
    }

    void finish() override {
        // snd_pcm_drain can wait for ever on a device that has stopped:
        // wait for the queue to empty, at most for its length and a margin.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(STALL_MS);
        while (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && queued_frames() > 0 &&
               std::chrono::steady_clock::now() < give_up) {
            snd_pcm_wait(pcm_, 20);
        }
        snd_pcm_drop(pcm_);
    }

private:
    // An underrun (the render fell behind, or playback was paused) or a
    // suspend is recovered; anything else is the device failing.
    bool recover(int code, std::string& error) {
        if (code == -EPIPE || code == -ESTRPIPE || code == -EINTR) {
            if (snd_pcm_recover(pcm_, code, 1) == 0) return true;
        }
        error = std::string("audio output failed: ") + snd_strerror(code);
        return false;
    }

    snd_pcm_t* pcm_;
};

// ALSA's own messages on standard error would come beside ours: each
// failure is reported once, by the caller, from the error code.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool audio_available() { return true; }

std::unique_ptr<AudioOutput> open_audio_output(const std::string& device, unsigned latency_us, std::string& error) {
    snd_lib_error_set_handler(quiet_alsa_errors);
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a busy device is an error now and not a wait.
    int code = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (code < 0) {
        error = "cannot open audio device '" + device + "': " + snd_strerror(code);
        if (code == -EBUSY) error += " (another program is using it; try --device NAME)";
        if (code == -ENOENT || code == -ENODEV) error += " (no sound card? 'aplay -L' lists the devices; see --device)";
        return nullptr;
    }
    code = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 1, latency_us);
    if (code < 0) {
        error = "audio device '" + device + "' refuses 16-bit stereo at 44100 Hz: " + snd_strerror(code);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaOutput>(pcm);
}

}  // namespace zef::tool
