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
// A rebuilt song that renders this many rows again or fewer takes over at
// once, between two blocks: with its loading, about 20 ms for the embedded
// song, well inside the 40 ms queued for the device. More, and it is made
// ready on the preparing thread while the old one plays on.
constexpr int QUICK_ROWS = 8;

}  // namespace

int SongInfo::bar_of(int row) const {
    const auto after = std::upper_bound(bar_starts.begin(), bar_starts.end(), row);
    return after == bar_starts.begin() ? 0 : static_cast<int>(after - bar_starts.begin()) - 1;
}

Player::Player(zef_song* song, std::vector<std::string> names, AudioOutput& output, Start start,
               std::function<void()> done)
    : song_(song),
      output_(output),
      done_(std::move(done)),
      loop_(start.loop),
      passes_wanted_(start.passes),
      block_(2 * BLOCK_FRAMES) {
    make_info(std::move(names));
    const int rows = info_->rows;
    const int first = std::clamp(start.first_row, 0, rows);
    to_song_end_ = start.end_row < 0;
    range_end_ = to_song_end_ ? rows : std::clamp(start.end_row, first, rows);
    loop_first_ = first;
    loop_end_ = range_end_;
    status_.muted.assign(static_cast<size_t>(zef_song_channels(song_)), 0);
    status_.soloed = status_.muted;
}

Player::~Player() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (preparer_.joinable()) preparer_.join();
    for (std::unique_ptr<Prepared>* job : {&to_prepare_, &prepared_}) {
        if (*job) zef_song_close((*job)->song);
    }
    zef_song_close(song_);
}

bool Player::run(std::string& error) {
    // The first row: every device in the state it has there in the full song.
    // The row is in the song, so only memory can fail it.
    if (zef_song_seek_row(song_, loop_first_) != 0) {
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
    auto info = std::make_shared<SongInfo>();
    info->rows = zef_song_rows(song_);
    info->frames = zef_song_frames(song_);
    const int channels = zef_song_channels(song_);
    for (int c = 0; c < channels; ++c) {
        const char* kind = zef_song_channel_kind(song_, c);
        info->kinds.emplace_back(kind == nullptr ? "" : kind);
        info->generator.push_back(zef_song_channel_is_generator(song_, c) == 1 ? 1 : 0);
    }
    if (names.size() == static_cast<size_t>(channels)) info->names = std::move(names);
    // Bars of four beats, each as long as the tempo at its first row says.
    for (int row = 0; row < info->rows;) {
        info->bar_starts.push_back(row);
        int bpm = 0;
        int rows_per_beat = 4;
        zef_song_tempo(song_, row, &bpm, &rows_per_beat);
        row += 4 * std::max(rows_per_beat, 1);
    }
    if (info->bar_starts.empty()) info->bar_starts.push_back(0);
    info_ = std::move(info);
    peaks_.assign(static_cast<size_t>(channels), 0.0f);
}

void Player::post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(command));
    }
    wake_.notify_one();
}

void Player::toggle_pause() {
    post([this] { paused_ = !paused_; });
}

void Player::seek_row(int row) {
    post([this, row] {
        zef_song_seek_row(song_, std::clamp(row, 0, info_->rows));
        output_.discard();  // heard at once, not after what is queued
    });
}

void Player::move_bars(int bars) {
    post([this, bars] {
        const int row = heard_row();
        const int bar = std::clamp(info_->bar_of(row) + bars, 0, static_cast<int>(info_->bar_starts.size()) - 1);
        zef_song_seek_row(song_, info_->bar_starts[static_cast<size_t>(bar)]);
        output_.discard();
    });
}

void Player::toggle_muted(int channel) {
    post([this, channel] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (channel < 0 || static_cast<size_t>(channel) >= status_.muted.size()) return;
        const bool muted = status_.muted[channel] == 0;
        if (zef_song_set_muted(song_, channel, muted ? 1 : 0) == 0) status_.muted[channel] = muted ? 1 : 0;
    });
}

void Player::toggle_soloed(int channel) {
    post([this, channel] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (channel < 0 || static_cast<size_t>(channel) >= status_.soloed.size()) return;
        const bool soloed = status_.soloed[channel] == 0;
        if (zef_song_set_soloed(song_, channel, soloed ? 1 : 0) == 0) status_.soloed[channel] = soloed ? 1 : 0;
    });
}

void Player::toggle_loop() {
    post([this] { loop_ = !loop_; });
}

void Player::loop_start_here() {
    post([this] {
        const int bar = info_->bar_of(heard_row());
        loop_first_ = info_->bar_starts[static_cast<size_t>(bar)];
        if (loop_first_ >= loop_end_) loop_end_ = info_->rows;
    });
}

void Player::loop_end_here() {
    post([this] {
        const size_t bar = static_cast<size_t>(info_->bar_of(heard_row()));
        loop_end_ = bar + 1 < info_->bar_starts.size() ? info_->bar_starts[bar + 1] : info_->rows;
        if (loop_end_ <= loop_first_) loop_first_ = info_->bar_starts[bar];
    });
}

void Player::replace(std::vector<uint8_t> module, std::vector<std::string> names,
                     std::chrono::steady_clock::time_point started) {
    auto image = std::make_shared<std::vector<uint8_t>>(std::move(module));
    auto channel_names = std::make_shared<std::vector<std::string>>(std::move(names));
    post([this, image, channel_names, started] {
        char error[512];
        const int rows = zef_song_replace_rows(song_, image->data(), image->size(), error, sizeof error);
        if (rows < 0) {
            swap_error_ = error;
            return;
        }
        if (rows <= QUICK_ROWS) {
            if (zef_song_replace(song_, image->data(), image->size(), error, sizeof error) != 0) {
                swap_error_ = error;
                return;
            }
            switched(std::move(*channel_names), started);
            return;
        }
        // Too many rows to render again between two blocks: the new song is
        // made ready on the preparing thread while this one plays on.
        zef_song* edited = zef_song_successor(song_, image->data(), image->size(), error, sizeof error);
        if (edited == nullptr) {
            swap_error_ = error;
            return;
        }
        auto job = std::make_unique<Prepared>(Prepared{edited, std::move(*channel_names), started});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (to_prepare_) zef_song_close(to_prepare_->song);
            to_prepare_ = std::move(job);
            status_.preparing = true;
        }
        prepare_wake_.notify_one();
    });
}

void Player::switched(std::vector<std::string> names, std::chrono::steady_clock::time_point started) {
    swap_error_.clear();
    ++swaps_;
    swap_started_ = started;
    timing_swap_ = true;
    make_info(std::move(names));
    const int rows = info_->rows;
    range_end_ = to_song_end_ ? rows : std::min(range_end_, rows);
    loop_end_ = std::min(loop_end_, rows);
    loop_first_ = std::min(loop_first_, loop_end_);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t channels = static_cast<size_t>(zef_song_channels(song_));
    status_.muted.resize(channels, 0);
    status_.soloed.resize(channels, 0);
    for (size_t c = 0; c < channels; ++c) {
        if (info_->generator[c] == 0) status_.soloed[c] = 0;
    }
}

void Player::prepare_body() {
    for (;;) {
        std::unique_ptr<Prepared> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            prepare_wake_.wait(lock, [this] { return stop_ || to_prepare_ != nullptr; });
            if (stop_) return;
            job = std::move(to_prepare_);
        }
        // Seek the new song to the row being played, again while the old
        // one gets away, until the render thread can catch it up at once.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_ || to_prepare_) break;  // stopped, or saved again: that one instead
            }
            const int target = std::min(play_row_.load(), zef_song_rows(job->song));
            if (zef_song_row(job->song) < target) zef_song_seek_row(job->song, target);
            if (play_row_.load() - zef_song_row(job->song) <= QUICK_ROWS) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (prepared_) zef_song_close(prepared_->song);
                prepared_ = std::move(job);
                break;
            }
        }
        if (job) zef_song_close(job->song);
    }
}

// Switches to the prepared song when there is one: it goes to the present
// row (a few rows at most, or back for a loop that began again) and renders
// the frames of it already played, and takes over at the present frame.
void Player::take_prepared() {
    std::unique_ptr<Prepared> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!prepared_) return;
        ready = std::move(prepared_);
        status_.preparing = to_prepare_ != nullptr;
    }
    zef_song* next = ready->song;
    const long long frame = zef_song_frame(song_);
    const int row = std::min(zef_song_row(song_), zef_song_rows(next));
    if (zef_song_row(next) != row || zef_song_frame(next) != zef_song_row_frame(next, row)) {
        zef_song_seek_row(next, row);
    }
    // The part of the row that this song has played already.
    long long skip = std::max(0LL, frame - zef_song_row_frame(song_, row));
    while (skip > 0) {
        const size_t n = zef_song_render_s16(next, block_.data(), static_cast<size_t>(std::min<long long>(skip, BLOCK_FRAMES)));
        if (n == 0) break;
        skip -= static_cast<long long>(n);
    }
    // Every mute and solo as set now.
    std::vector<uint8_t> muted, soloed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        muted = status_.muted;
        soloed = status_.soloed;
    }
    for (size_t c = 0; c < muted.size() && static_cast<int>(c) < zef_song_channels(next); ++c) {
        zef_song_set_muted(next, static_cast<int>(c), muted[c]);
        if (zef_song_channel_is_generator(next, static_cast<int>(c)) == 1) {
            zef_song_set_soloed(next, static_cast<int>(c), soloed[c]);
        }
    }
    zef_song_close(song_);
    song_ = next;
    switched(std::move(ready->names), ready->started);
}

void Player::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    prepare_wake_.notify_one();
}

PlayerStatus Player::wait() {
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

PlayerStatus Player::take_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    PlayerStatus copy = status_;
    std::fill(status_.levels.begin(), status_.levels.end(), 0.0f);
    return copy;
}

void Player::run_commands() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(commands_);
    }
    for (const auto& command : commands) command();
}

long long Player::end_frame() const {
    return zef_song_row_frame(song_, loop_ ? loop_end_ : range_end_);
}

int Player::heard_row(long long* heard_frame) const {
    const long long heard = std::max(0LL, zef_song_frame(song_) - output_.queued_frames());
    int row = zef_song_row(song_);
    while (row > 0 && zef_song_row_frame(song_, row) > heard) --row;
    if (heard_frame != nullptr) *heard_frame = heard;
    return std::min(row, info_->rows);
}

void Player::publish() {
    long long heard = 0;
    const int row = heard_row(&heard);
    play_row_ = zef_song_row(song_);
    // peaks_ is sized when the song changes: nothing is allocated per block.
    std::vector<float>& peaks = peaks_;
    std::fill(peaks.begin(), peaks.end(), 0.0f);
    zef_song_levels(song_, peaks.data(), static_cast<int>(peaks.size()));

    std::lock_guard<std::mutex> lock(mutex_);
    status_.info = info_;
    status_.heard_frame = heard;
    status_.heard_row = row;
    status_.paused = paused_;
    status_.loop = loop_;
    status_.loop_first = loop_first_;
    status_.loop_end = loop_end_;
    status_.passes = passes_;
    status_.frames_played = frames_played_;
    status_.swaps = swaps_;
    status_.swap_error = swap_error_;
    status_.swap_ms = swap_ms_;
    status_.levels.resize(peaks.size(), 0.0f);
    for (size_t c = 0; c < peaks.size(); ++c) status_.levels[c] = std::max(status_.levels[c], peaks[c]);
}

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
        if (paused_) {
            // The device runs dry and is restarted on the next write.
            publish();
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return !commands_.empty() || stop_; });
            continue;
        }
        take_prepared();
        const long long frame = zef_song_frame(song_);
        const long long end = end_frame();
        if (frame >= end) {
            if (loop_) {
                ++passes_;
                if (passes_wanted_ > 0 && passes_ >= passes_wanted_) break;
                zef_song_seek_row(song_, loop_first_);
                continue;
            }
            ++passes_;
            break;
        }
        const size_t want = static_cast<size_t>(std::min<long long>(BLOCK_FRAMES, end - frame));
        const size_t got = zef_song_render_s16(song_, block_.data(), want);
        if (got == 0) break;
        if (!output_.write(block_.data(), got, stop_, error)) break;
        frames_played_ += static_cast<long long>(got);
        if (timing_swap_) {
            timing_swap_ = false;
            swap_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - swap_started_)
                           .count();
        }
        publish();
    }
    if (error.empty() && !stop_) output_.finish();
    publish();
    finish(error);
}

}  // namespace zef::tool
