// The render thread of `zef play`.
#include "tool/player.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace zef::tool {

namespace {

// Frames rendered and queued at a time: 10 ms, so that commands and the
// position follow the music closely.
constexpr size_t BLOCK_FRAMES = 441;
// Rows of an edit made ready in one step on the preparing thread: enough
// for a threaded walk to pay, few enough that a newer save or a quit is
// seen soon.
constexpr int PREPARE_ROWS = 256;
// With live notes on, a block is rendered only once the device holds at
// most this many frames: a note is heard after at most this and a block.
constexpr long LIVE_QUEUE_FRAMES = 220;

}  // namespace

// Finds the first bar that starts after the row and steps back one. With bars at 0, 16 and 32, row
// 20 gives index 1, and so does row 16. A row before the first bar gives 0.
int SongInfo::bar_of(int row) const {
    const auto after = std::upper_bound(bar_starts.begin(), bar_starts.end(), row);
    return after == bar_starts.begin() ? 0 : static_cast<int>(after - bar_starts.begin()) - 1;
}

Player::Player(zef_song* song, std::vector<std::string> names, AudioOutput& output, Start start,
               std::function<void()> done)
    : player_(zef_player_open(song)),
      output_(output),
      done_(std::move(done)),
      loop_(start.loop),
      loop_first_(std::max(start.first_row, 0)),
      loop_end_(start.end_row),
      passes_wanted_(start.passes),
      block_(2 * BLOCK_FRAMES) {
    make_info(std::move(names));
    zef_player_set_end(player_, start.end_row);
    set_loop();
    for (int c : start.mute) zef_player_set_muted(player_, c, 1);
    for (int c : start.solo) zef_player_set_soloed(player_, c, 1);
    const size_t channels = static_cast<size_t>(zef_song_channels(song));
    status_.muted.assign(channels, 0);
    status_.soloed = status_.muted;
    for (size_t c = 0; c < channels; ++c) {
        status_.muted[c] = static_cast<uint8_t>(std::max(zef_player_muted(player_, static_cast<int>(c)), 0));
        status_.soloed[c] = static_cast<uint8_t>(std::max(zef_player_soloed(player_, static_cast<int>(c)), 0));
    }
}

Player::~Player() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (preparer_.joinable()) preparer_.join();
    zef_player_close(player_);
}

bool Player::run(std::string& error) {
    // The first row: every device in the state it has there in the full song.
    // The row is in the song, so only memory can fail it.
    if (zef_player_seek_row(player_, loop_first_) != 0) {
        error = "out of memory going to row " + std::to_string(loop_first_);
        return false;
    }
    publish();
    try {
        thread_ = std::thread([this] { loop_body(); });
        preparer_ = std::thread([this] { prepare_body(); });
    } catch (const std::system_error& e) {
        // The destructor stops the thread that started.
        error = std::string("cannot start the player's threads: ") + e.what();
        return false;
    }
    return true;
}

void Player::make_info(std::vector<std::string> names) {
    const zef_song* song = zef_player_song(player_);
    auto info = std::make_shared<SongInfo>();
    info->rows = zef_song_rows(song);
    info->frames = zef_song_frames(song);
    const int channels = zef_song_channels(song);
    for (int c = 0; c < channels; ++c) {
        const char* kind = zef_song_channel_kind(song, c);
        info->kinds.emplace_back(kind == nullptr ? "" : kind);
        info->generator.push_back(zef_song_channel_is_generator(song, c) == 1 ? 1 : 0);
        info->drum_sections.push_back(zef_song_drum_sections(song, c));
    }
    if (names.size() == static_cast<size_t>(channels)) info->names = std::move(names);
    info->bar_starts.resize(static_cast<size_t>(std::max(zef_song_bars(song, nullptr, 0), 1)), 0);
    zef_song_bars(song, info->bar_starts.data(), static_cast<int>(info->bar_starts.size()));
    info_ = std::move(info);
    peaks_.assign(static_cast<size_t>(channels), 0.0f);
}

void Player::set_loop() { zef_player_set_loop(player_, loop_ ? 1 : 0, loop_first_, loop_end_, passes_wanted_); }

// Queues work for the render thread, which runs it in run_commands() between blocks. This is how
// the interface changes song_ and the render-only fields without locking them.
void Player::post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(command));
    }
    wake_.notify_one();
}

void Player::toggle_pause() {
    post([this] {
        paused_ = !paused_;
        zef_player_set_paused(player_, paused_ ? 1 : 0);
        prepare_wake_.notify_one();
    });
}

void Player::wait_for_room() {
    using Clock = std::chrono::steady_clock;
    while (!stop_ && commands_empty()) {
        if (output_.queued_frames() > LIVE_QUEUE_FRAMES) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        if (!free_running_) return;
        // Paced by the clock, so that notes land where they were played.
        const double seconds = std::chrono::duration<double>(Clock::now() - live_start_).count();
        const long long due = static_cast<long long>(seconds * ZEF_SAMPLE_RATE);
        if (due > live_frames_ + 10 * LIVE_QUEUE_FRAMES) {
            live_start_ = Clock::now();  // fell behind: no burst to catch up
            live_frames_ = 0;
            return;
        }
        if (live_frames_ <= due + LIVE_QUEUE_FRAMES) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Player::set_live(bool on) {
    post([this, on] {
        if (on && !live_) {
            live_start_ = std::chrono::steady_clock::now();
            live_frames_ = 0;
        }
        live_ = on;
        zef_player_set_live(player_, on ? 1 : 0);
    });
}

bool Player::note(int channel, int key, int velocity, long long frames) {
    if (zef_player_note_for(player_, channel, key, velocity, frames) != 0) return false;
    wake_.notify_one();  // a paused player without live notes sleeps
    return true;
}

void Player::seek_row(int row) {
    post([this, row] {
        zef_player_seek_row(player_, row);
        output_.discard();  // heard at once, not after what is queued
        prepare_wake_.notify_one();
    });
}

void Player::move_bars(int bars) {
    post([this, bars] {
        const int row = heard_row();
        const int bar = std::clamp(info_->bar_of(row) + bars, 0, static_cast<int>(info_->bar_starts.size()) - 1);
        zef_player_seek_row(player_, info_->bar_starts[static_cast<size_t>(bar)]);
        output_.discard();
        prepare_wake_.notify_one();
    });
}

void Player::toggle_muted(int channel) {
    post([this, channel] {
        const int muted = zef_player_muted(player_, channel);
        if (muted < 0) return;
        zef_player_set_muted(player_, channel, muted == 0 ? 1 : 0);
        std::lock_guard<std::mutex> lock(mutex_);
        status_.muted[static_cast<size_t>(channel)] = static_cast<uint8_t>(zef_player_muted(player_, channel));
    });
}

void Player::toggle_soloed(int channel) {
    post([this, channel] {
        const int soloed = zef_player_soloed(player_, channel);
        if (soloed < 0) return;
        zef_player_set_soloed(player_, channel, soloed == 0 ? 1 : 0);
        std::lock_guard<std::mutex> lock(mutex_);
        status_.soloed[static_cast<size_t>(channel)] = static_cast<uint8_t>(zef_player_soloed(player_, channel));
    });
}

void Player::toggle_loop() {
    post([this] {
        loop_ = !loop_;
        set_loop();
    });
}

void Player::loop_start_here() {
    post([this] {
        const int bar = info_->bar_of(heard_row());
        loop_first_ = info_->bar_starts[static_cast<size_t>(bar)];
        if (loop_end_ >= 0 && loop_first_ >= loop_end_) loop_end_ = -1;
        set_loop();
    });
}

void Player::loop_end_here() {
    post([this] {
        const size_t bar = static_cast<size_t>(info_->bar_of(heard_row()));
        // The last bar: up to the song's end, whatever its length after edits.
        loop_end_ = bar + 1 < info_->bar_starts.size() ? info_->bar_starts[bar + 1] : -1;
        if (loop_end_ >= 0 && loop_end_ <= loop_first_) loop_first_ = info_->bar_starts[bar];
        set_loop();
    });
}

void Player::replace(std::vector<uint8_t> module, std::vector<std::string> names,
                     std::chrono::steady_clock::time_point started) {
    auto image = std::make_shared<std::vector<uint8_t>>(std::move(module));
    auto channel_names = std::make_shared<std::vector<std::string>>(std::move(names));
    post([this, image, channel_names, started] {
        char error[512];
        const int status = zef_player_replace(player_, image->data(), image->size(), error, sizeof error);
        if (status < 0) {
            swap_error_ = error;
            return;
        }
        swap_error_.clear();
        edit_names_ = std::move(*channel_names);
        edit_started_ = started;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            to_prepare_ = status == 1;
            status_.preparing = true;
        }
        prepare_wake_.notify_one();
    });
}

// After an edit took over: what the interface shows of the song is made
// again, and the time from the save taken.
void Player::switched() {
    swaps_seen_ = zef_player_swaps(player_);
    swap_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - edit_started_).count();
    make_info(std::move(edit_names_));
    edit_names_.clear();
    const zef_song* song = zef_player_song(player_);
    const size_t channels = static_cast<size_t>(zef_song_channels(song));
    std::lock_guard<std::mutex> lock(mutex_);
    status_.muted.assign(channels, 0);
    status_.soloed.assign(channels, 0);
    for (size_t c = 0; c < channels; ++c) {
        status_.muted[c] = static_cast<uint8_t>(std::max(zef_player_muted(player_, static_cast<int>(c)), 0));
        status_.soloed[c] = static_cast<uint8_t>(std::max(zef_player_soloed(player_, static_cast<int>(c)), 0));
    }
}

void Player::prepare_body() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Woken by an edit, a seek or a pause; else now and then, as the
            // play position moves on from a ready edit's row.
            prepare_wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_ || to_prepare_; });
            if (stop_) return;
            to_prepare_ = false;
        }
        while (!stop_ && zef_player_prepare(player_, PREPARE_ROWS) == 1) {
        }
    }
}

void Player::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex although it is atomic: otherwise a thread that had just tested its
        // condition could go to sleep after the notification and miss it.
        stop_ = true;
    }
    wake_.notify_one();
    prepare_wake_.notify_one();
}

PlayerStatus Player::wait() {
    // The joins come before the copy, so the status returned includes the render thread's last
    // publish(). Must not be called from done_, which runs on the thread being joined.
    stop();
    if (thread_.joinable()) thread_.join();
    if (preparer_.joinable()) preparer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::shared_ptr<const SongInfo> Player::info() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.info;
}

void Player::heard(int& row, long long& offset, int& frames_per_row, bool& paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    row = status_.heard_row;
    offset = status_.heard_frame - status_.heard_row_frame;
    frames_per_row = status_.frames_per_row;
    paused = status_.paused;
}

PlayerStatus Player::take_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    PlayerStatus copy = status_;
    // publish() keeps the maximum until this clears it, so a short peak between two calls is not
    // lost.
    std::fill(status_.levels.begin(), status_.levels.end(), 0.0f);
    return copy;
}

bool Player::commands_empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.empty();
}

void Player::run_commands() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out in one swap and run without the mutex, in the order posted. Several commands
        // lock the mutex themselves and would deadlock if it were held here.
        commands.swap(commands_);
    }
    for (const auto& command : commands) command();
}

int Player::heard_row(long long* heard_frame) const {
    const zef_song* song = zef_player_song(player_);
    const long long heard = std::max(0LL, zef_song_frame(song) - output_.queued_frames());
    int row = zef_song_row(song);
    while (row > 0 && zef_song_row_frame(song, row) > heard) --row;
    if (heard_frame != nullptr) *heard_frame = heard;
    return std::min(row, info_->rows);
}

void Player::publish() {
    long long heard = 0;
    const int row = heard_row(&heard);
    // peaks_ is sized when the song changes: nothing is allocated per block.
    std::vector<float>& peaks = peaks_;
    std::fill(peaks.begin(), peaks.end(), 0.0f);
    zef_song_levels(zef_player_song(player_), peaks.data(), static_cast<int>(peaks.size()));
    int loop_first = 0;
    int loop_end = 0;
    zef_player_loop(player_, &loop_first, &loop_end);
    const bool preparing = zef_player_preparing(player_) == 1;

    std::lock_guard<std::mutex> lock(mutex_);
    status_.info = info_;
    status_.heard_frame = heard;
    status_.heard_row = row;
    status_.paused = paused_;
    status_.loop = loop_;
    status_.loop_first = loop_first;
    status_.loop_end = loop_end;
    status_.passes = static_cast<long>(zef_player_passes(player_));
    status_.frames_played = frames_played_;
    int bpm = 0;
    int rows_per_beat = 0;
    status_.frames_per_row =
        zef_song_tempo(zef_player_song(player_), row, &bpm, &rows_per_beat) == 0 && bpm > 0 && rows_per_beat > 0
            ? 2646000 / (bpm * rows_per_beat)
            : 0;
    status_.live = live_;
    status_.heard_row_frame = std::max(0LL, zef_song_row_frame(zef_player_song(player_), row));
    status_.swaps = swaps_seen_;
    status_.swap_error = swap_error_;
    status_.swap_ms = swap_ms_;
    status_.preparing = preparing;
    status_.levels.resize(peaks.size(), 0.0f);
    for (size_t c = 0; c < peaks.size(); ++c) status_.levels[c] = std::max(status_.levels[c], peaks[c]);
}

// The status is complete and the mutex released before done_ runs, so the callback can call
// take_status().
void Player::finish(std::string error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.finished = true;
        status_.error = std::move(error);
    }
    if (done_) done_();
}

void Player::loop_body() {
    std::string error;
    while (!stop_) {
        run_commands();
        if (paused_ && !live_) {
            // The device runs dry and is restarted on the next write. An
            // edit made ready at the paused frame takes over now.
            if (zef_player_take_over(player_) == 1) switched();
            publish();
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return !commands_.empty() || stop_; });
            continue;
        }
        if (live_) wait_for_room();
        const size_t got = zef_player_render_s16(player_, block_.data(), BLOCK_FRAMES);
        if (zef_player_swaps(player_) != swaps_seen_) switched();
        if (got == 0) break;
        if (!output_.write(block_.data(), got, stop_, error)) break;
        frames_played_ += static_cast<long long>(got);
        if (live_) {
            live_frames_ += static_cast<long long>(got);
            // A device that holds nothing right after a block is one that
            // takes samples faster than they play (a file, a null device).
            free_running_ = output_.queued_frames() == 0;
        }
        publish();
    }
    if (error.empty() && !stop_) output_.finish();
    publish();
    finish(error);
}

}  // namespace zef::tool
