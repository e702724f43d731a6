// From a key to the note's first sample: zef play's render thread
// (tool/player.cc) feeding a device that plays in real time with the
// buffer zef play asks for (40 ms), while another thread plays notes at
// random moments. Each note's latency is the audio between the frame the
// device was playing when the note was sent and the note's first sample
// in the stream it was handed, found in the samples themselves. Paused
// (the song held, silent but for the notes) and playing (a song whose
// channel plays nothing itself); then both again with every core kept
// busy by other threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tool/audio_output.h"
#include "tool/player.h"
#include "zef/zef.h"

namespace {

using Clock = std::chrono::steady_clock;

// A device that plays its queue at 44,100 frames a second from its first
// write, holding at most `capacity` frames; every frame it is handed is
// kept.
class RealTimeDevice final : public zef::tool::AudioOutput {
public:
    explicit RealTimeDevice(long capacity, size_t most_frames) : capacity_(capacity) {
        stream_.reserve(2 * most_frames);
    }
    bool write(const int16_t* interleaved, size_t frames, const std::atomic<bool>& stop, std::string&) override {
        while (!stop && queued_frames() + static_cast<long>(frames) > capacity_) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::lock_guard<std::mutex> hold(lock_);
        const long long held = static_cast<long long>(stream_.size() / 2);
        if (!started_ || elapsed_locked() > held) {
            // The first write, or one after the device ran dry: it plays on
            // from here, as a device restarted after an underrun does.
            if (started_) ++underruns_;
            start_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(held) / ZEF_SAMPLE_RATE));
            started_ = true;
        }
        if (stream_.size() + 2 * frames <= stream_.capacity()) {
            stream_.insert(stream_.end(), interleaved, interleaved + 2 * frames);
        }
        return true;
    }
    long queued_frames() override {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<long>(static_cast<long long>(stream_.size() / 2) - played_locked());
    }
    void discard() override {}
    void finish() override {}
    // The frame of the stream being played now.
    long long playing() {
        std::lock_guard<std::mutex> hold(lock_);
        return played_locked();
    }
    std::vector<int16_t> stream() {
        std::lock_guard<std::mutex> hold(lock_);
        return stream_;
    }

private:
    long long elapsed_locked() const {
        if (!started_) return 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return static_cast<long long>(seconds * ZEF_SAMPLE_RATE);
    }
    long long played_locked() const {
        return std::min(elapsed_locked(), static_cast<long long>(stream_.size() / 2));
    }

public:
    int underruns() {
        std::lock_guard<std::mutex> hold(lock_);
        return underruns_;
    }

private:
    int underruns_ = 0;
    long capacity_;
    std::mutex lock_;
    bool started_ = false;
    Clock::time_point start_;
    std::vector<int16_t> stream_;
};

const char* const SOURCE =
    "song \"Latency\"\nbpm 120\nrows_per_beat 4\nsong_rows 4000\n"
    "channel master master-track\nchannel bass mono-synth\nroute bass -> master\n"
    "track bass\n  0: wave1=sine volume1=200 volume2=0\nend\n";

struct Figures {
    std::vector<double> ms;
    int missed = 0;
    int underruns = 0;
};

Figures run(bool paused, bool loaded, int notes) {
    void* module = nullptr;
    size_t size = 0;
    char errors[1024];
    zef_compile(SOURCE, std::strlen(SOURCE), &module, &size, errors, sizeof errors);
    zef_song* song = zef_song_open(module, size, errors, sizeof errors);
    zef_free(module);
    const double seconds = 0.5 + notes * 0.3;
    RealTimeDevice device(40 * ZEF_SAMPLE_RATE / 1000, static_cast<size_t>((seconds + 1) * ZEF_SAMPLE_RATE));
    std::atomic<bool> busy{loaded};
    std::vector<std::thread> load;
    if (loaded) {
        for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k) {
            load.emplace_back([&] {
                volatile double x = 1.0;
                while (busy) x = x * 1.0000001 + 1e-9;
            });
        }
    }
    zef::tool::Player player(song, {}, device, zef::tool::Player::Start{}, nullptr);
    std::string error;
    player.run(error);
    player.set_live(true);
    if (paused) player.toggle_pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::mt19937 rng(7);
    std::vector<long long> sent;
    for (int n = 0; n < notes; ++n) {
        std::this_thread::sleep_for(std::chrono::microseconds(250000 + rng() % 100000));
        sent.push_back(device.playing());
        player.note(1, 60, 100, 2000);  // 45 ms, then 14 ms of fade: silent again by the next
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    player.stop();
    player.wait();
    busy = false;
    for (std::thread& t : load) t.join();
    const std::vector<int16_t> stream = device.stream();
    Figures figures;
    figures.underruns = device.underruns();
    for (const long long at : sent) {
        long long k = at;
        while (2 * k < static_cast<long long>(stream.size()) && stream[2 * k] == 0) ++k;
        if (2 * k >= static_cast<long long>(stream.size()) || k - at > ZEF_SAMPLE_RATE / 10) {
            ++figures.missed;
            continue;
        }
        figures.ms.push_back((k - at) * 1000.0 / ZEF_SAMPLE_RATE);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    std::printf("key to first sample, %d notes each (ms of audio after the frame being played)\n", notes);
    for (const bool loaded : {false, true}) {
        for (const bool paused : {true, false}) {
            Figures f = run(paused, loaded, notes);
            std::sort(f.ms.begin(), f.ms.end());
            const auto at = [&](double q) { return f.ms.empty() ? 0.0 : f.ms[static_cast<size_t>(q * (f.ms.size() - 1))]; };
            std::printf("%-8s %-16s median %5.1f  90%% %5.1f  most %5.1f  missed %d  underruns %d\n",
                        paused ? "paused" : "playing", loaded ? "every core busy" : "idle", at(0.5), at(0.9),
                        f.ms.empty() ? 0.0 : f.ms.back(), f.missed, f.underruns);
        }
    }
    return 0;
}
