// Plays a song along a host's transport. The song is loaded and positioned
// on a worker thread and handed to the audio thread through atomic slots:
// the audio thread never waits, locks or frees.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct zef_song;

namespace zef_plugin {

// Channels 1..CHANNEL_SLOTS have a mute and a solo parameter each.
constexpr int CHANNEL_SLOTS = 32;
constexpr double SONG_RATE = 44100.0;
// Song frames a host frame may step over when resampling (11,025 Hz).
constexpr double MAX_STEP = 4.0;

class SongPlayer {
public:
    SongPlayer();
    ~SongPlayer();
    SongPlayer(const SongPlayer&) = delete;
    SongPlayer& operator=(const SongPlayer&) = delete;

    // Not on the audio thread: plays this module from now on, positioned
    // where the host's transport is; the song before plays until then.
    // Waits (at most a second) until the audio thread can take it, so
    // that a transport started after a state restore starts with the song.
    // False and error filled for a module that does not open.
    bool load(const std::vector<uint8_t>& module, std::string& error);

    // Any thread; taken at the next block.
    void set_gain(float gain) { gain_.store(gain, std::memory_order_relaxed); }
    void set_muted(int slot, bool muted) { wanted_mutes_[slot].store(muted, std::memory_order_relaxed); }
    void set_soloed(int slot, bool soloed) { wanted_solos_[slot].store(soloed, std::memory_order_relaxed); }

    // The audio thread. `position` is the host's frame at the block's
    // first sample. At 44,100 Hz the output is the song's render; at other
    // rates from 11,025 to 384,000 Hz the render interpolated linearly (not
    // exact), and silence at others.
    void process(float* left, float* right, uint32_t frames, bool playing, int64_t position, double rate);

    static bool plays_at(double rate) { return rate >= SONG_RATE / MAX_STEP && rate <= 384000.0; }
    // What the plugin says at a rate other than the song's; "" at 44,100 Hz.
    static std::string rate_message(double rate);

    // Whether a song is loaded (for the tests and the benchmark).
    bool has_song() const { return loaded_.load(); }

private:
    // A song with the mutes and solos applied to it.
    struct Loaded {
        zef_song* song = nullptr;
        uint64_t generation = 0;  // which load() it came from
        std::vector<uint8_t> module;  // for its spare (the worker's)
        std::array<bool, CHANNEL_SLOTS> mutes{};
        std::array<bool, CHANNEL_SLOTS> solos{};
    };
    static void close(Loaded* loaded);
    // Sets the mutes and solos asked for that differ from the song's.
    void apply_mutes(Loaded& loaded);

    void worker_loop();
    // Worker: renders the spare on towards the song's end, a stretch at a
    // time; true when it got there, false when something is waiting.
    bool prepare_spare();
    void wake();
    // Worker: brings `song` to the host's position (a little ahead of it
    // while the transport plays, the audio staying silent until then).
    void position(Loaded& loaded);
    void seek_to_frame(zef_song* song, long long frame);
    // process() at a rate other than the song's.
    void process_resampled(float* left, float* right, uint32_t frames, bool playing, int64_t position, double rate,
                           bool continuous);
    void drop_current();
    // Audio thread: gives the song back to the worker to be positioned or
    // freed; false (and the song kept) when both slots are taken.
    bool give_back(Loaded* loaded);

    // Audio thread only.
    Loaded* current_ = nullptr;
    int64_t expected_position_ = -1;  // where the transport goes on if it does not jump
    std::array<float, 2 * 1024> scratch_{};
    // Resampling: song frames base_ .. base_ + kept_ - 1 of the block before
    // (the song goes on at base_ + kept_), and room for a chunk's frames.
    static constexpr uint32_t RESAMPLE_CHUNK = 256;
    long long base_ = 0;
    long long kept_ = 0;
    std::array<float, 2 * (RESAMPLE_CHUNK * 4 + 8)> resample_{};

    // Between the threads. The audio thread holds at most one song and
    // gives one back before it takes the next, and the worker empties the
    // returned slots before it makes a song ready: two slots always do.
    std::atomic<Loaded*> incoming_{nullptr};            // load -> worker
    std::atomic<Loaded*> ready_{nullptr};               // worker -> audio
    std::array<std::atomic<Loaded*>, 2> returned_{};    // audio -> worker
    std::atomic<uint32_t> wake_{0};
    std::atomic<uint64_t> ready_generation_{0};  // the last load() made ready
    // The spare is ready: a stopped audio thread gives its song back for it.
    std::atomic<bool> spare_ready_{false};
    std::atomic<int64_t> host_frame_{0};
    std::atomic<bool> host_playing_{false};
    std::atomic<bool> quit_{false};
    std::atomic<bool> loaded_{false};
    std::atomic<float> gain_{1.0f};
    std::array<std::atomic<bool>, CHANNEL_SLOTS> wanted_mutes_{};
    std::array<std::atomic<bool>, CHANNEL_SLOTS> wanted_solos_{};

    // Worker only.
    Loaded* latest_ = nullptr;  // the song loaded last: the one to play
    // A second copy of the latest song, rendered once to its end so that it
    // holds every snapshot: it takes over at the next seek or stop, and from
    // then on playing takes no snapshot (which copies the song's state on
    // the audio thread) and any seek is short.
    Loaded* spare_ = nullptr;
    bool spare_done_ = false;
    std::vector<float> discard_;

    std::mutex load_mutex_;    // load() from more than one thread
    uint64_t generation_ = 0;  // under load_mutex_
    std::thread worker_;
};

}  // namespace zef_plugin
