// The render thread of `zef play`: renders the song ahead of the audio
// output through the library's player (include/zef/zef.h: loops, edits
// taking over) and carries out the interface's commands between blocks;
// a second thread makes edits ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool/audio_output.h"
#include "zef/zef.h"

namespace zef::tool {

// What the interface shows of a song; made again when the song is replaced.
struct SongInfo {
    int rows = 0;
    long long frames = 0;
    std::vector<std::string> kinds;  // by channel
    std::vector<uint8_t> generator;
    std::vector<int> drum_sections;  // zef_song_drum_sections: -1 for no drum
    std::vector<std::string> names;  // from the song source; empty for a module
    std::vector<int> bar_starts;     // first row of each bar of four beats
    int bar_of(int row) const;       // index into bar_starts
};

struct PlayerStatus {
    std::shared_ptr<const SongInfo> info;
    long long heard_frame = 0;  // frame of the song being heard now
    int heard_row = 0;
    bool paused = false;
    bool loop = false;
    int loop_first = 0;
    int loop_end = 0;
    long passes = 0;  // passes of the loop completed
    std::vector<uint8_t> muted;  // as the mix applies them
    std::vector<uint8_t> soloed;
    std::vector<float> levels;   // highest peaks since the last take_status
    int swaps = 0;               // songs replaced so far
    std::string swap_error;      // of the last replace that failed
    double swap_ms = 0;          // the last replace, until its first block was queued
    bool preparing = false;      // a rebuilt song is being made ready
    long long frames_played = 0;  // queued to the device in all
    int frames_per_row = 0;       // at the heard row
    long long heard_row_frame = 0;  // the first frame of the heard row
    bool live = false;            // notes played live: the queue kept short
    bool finished = false;
    std::string error;  // set when the audio output failed
};

class Player {
public:
    struct Start {
        int first_row = 0;
        int end_row = -1;   // -1: the song's end, whatever its length
        bool loop = false;
        long passes = 0;    // with loop: stop after this many; 0 until stopped
        std::vector<int> mute;  // channels muted and soloed from the start
        std::vector<int> solo;
    };

    // Takes the song; `done` is called on the render thread when playback
    // has ended (the range played, a failure).
    Player(zef_song* song, std::vector<std::string> names, AudioOutput& output, Start start,
           std::function<void()> done);
    ~Player();

    // Starts the render thread; false (and `error` filled) when the system
    // gives no thread.
    bool run(std::string& error);

    void toggle_pause();
    void seek_row(int row);
    void move_bars(int bars);
    void toggle_muted(int channel);
    void toggle_soloed(int channel);
    void toggle_loop();
    void loop_start_here();
    void loop_end_here();
    // Switches to another module at the present position (paused, at the
    // paused frame); `started` is when its source was saved (for the time
    // from the save to the switch).
    void replace(std::vector<uint8_t> module, std::vector<std::string> names,
                 std::chrono::steady_clock::time_point started);
    // Live notes: on, the queue to the device is kept short and a paused
    // song still renders the notes played. note_for is safe from one thread
    // other than the render thread (the interface's), allocates nothing and
    // is heard at the next block; `frames` 0 holds the note until released.
    void set_live(bool on);
    bool note(int channel, int key, int velocity, long long frames);
    void stop();
    // Stops (if not already stopped), waits for the render thread and
    // returns the last status.
    PlayerStatus wait();

    // Where the music heard now is, as of the last block: for notes recorded.
    void heard(int& row, long long& offset, int& frames_per_row, bool& paused);
    // The status; the peaks are cleared.
    PlayerStatus take_status();
    // The song's channels and kinds as they are now (the peaks stay).
    std::shared_ptr<const SongInfo> info();

private:
    void post(std::function<void()> command);
    void switched();
    void prepare_body();
    void loop_body();
    void run_commands();
    bool commands_empty();
    void wait_for_room();
    void make_info(std::vector<std::string> names);
    void set_loop();
    int heard_row(long long* heard_frame = nullptr) const;
    void publish();
    void finish(std::string error);

    zef_player* player_;
    AudioOutput& output_;
    std::function<void()> done_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::thread preparer_;
    std::condition_variable prepare_wake_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> commands_;
    PlayerStatus status_;  // under mutex_
    bool to_prepare_ = false;  // under mutex_: an edit is on its way

    // Render thread only.
    std::shared_ptr<const SongInfo> info_;
    bool paused_ = false;
    bool live_ = false;
    bool free_running_ = false;  // the device takes blocks faster than they play
    std::chrono::steady_clock::time_point live_start_;
    long long live_frames_ = 0;  // written since live_start_
    bool loop_;
    int loop_first_;  // as asked; the player keeps them inside the song
    int loop_end_;    // -1: the song's end
    long passes_wanted_;
    long long frames_played_ = 0;
    int swaps_seen_ = 0;
    std::string swap_error_;
    double swap_ms_ = 0;
    // The names and the save time of the newest edit, until it takes over.
    std::vector<std::string> edit_names_;
    std::chrono::steady_clock::time_point edit_started_;
    std::vector<int16_t> block_;
    std::vector<float> peaks_;
};

}  // namespace zef::tool
