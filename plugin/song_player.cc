// The song player's two threads: the audio thread renders, the worker
// opens, seeks and frees.
#include "plugin/song_player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <zef/zef.h>

namespace zef_plugin {

namespace {

// A song made ready ahead of a playing transport is waited for (in
// silence) up to this far ahead; one further ahead is positioned again.
constexpr long long WAIT_FRAMES = 10 * 44100;
// The first lead of a seek while the transport plays (93 ms); it doubles
// while a seek takes longer than its lead.
constexpr long long FIRST_LEAD_FRAMES = 4096;
constexpr int SEEK_ATTEMPTS = 8;
constexpr int SEEK_THREADS = 4;
constexpr auto LOAD_WAIT = std::chrono::seconds(1);

}  // namespace

SongPlayer::SongPlayer() : discard_(2 * 4096) {
    for (auto& slot : returned_) slot.store(nullptr);
    for (auto& m : wanted_mutes_) m.store(false);
    for (auto& s : wanted_solos_) s.store(false);
    worker_ = std::thread([this] { worker_loop(); });
}

SongPlayer::~SongPlayer() {
    quit_.store(true);
    wake();
    worker_.join();
    close(current_);
    close(spare_);
    close(ready_.exchange(nullptr));
    close(incoming_.exchange(nullptr));
    for (auto& slot : returned_) close(slot.exchange(nullptr));
}

void SongPlayer::close(Loaded* loaded) {
    if (loaded == nullptr) return;
    zef_song_close(loaded->song);
    delete loaded;
}

void SongPlayer::wake() {
    wake_.fetch_add(1);
    wake_.notify_one();
}

bool SongPlayer::load(const std::vector<uint8_t>& module, std::string& error) {
    char message[1024] = {};
    zef_song* song = zef_song_open(module.data(), module.size(), message, sizeof message);
    if (song == nullptr) {
        error = message;
        return false;
    }
    // Seeks walk the rows on several threads (the samples are the same).
    zef_song_set_threads(song, SEEK_THREADS);
    std::lock_guard<std::mutex> lock(load_mutex_);
    Loaded* loaded = new Loaded;
    loaded->song = song;
    loaded->generation = ++generation_;
    loaded->module = module;
    // One the worker has not taken yet was never heard.
    close(incoming_.exchange(loaded));
    loaded_.store(true);
    wake();
    const auto deadline = std::chrono::steady_clock::now() + LOAD_WAIT;
    while (ready_generation_.load() < generation_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SongPlayer::apply_mutes(Loaded& loaded) {
    for (int slot = 0; slot < CHANNEL_SLOTS; ++slot) {
        const bool muted = wanted_mutes_[slot].load(std::memory_order_relaxed);
        if (muted != loaded.mutes[slot]) {
            zef_song_set_muted(loaded.song, slot + 1, muted ? 1 : 0);
            loaded.mutes[slot] = muted;
        }
        const bool soloed = wanted_solos_[slot].load(std::memory_order_relaxed);
        if (soloed != loaded.solos[slot]) {
            // Only generators can be soloed; the slot of another channel
            // stays as it is.
            zef_song_set_soloed(loaded.song, slot + 1, soloed ? 1 : 0);
            loaded.solos[slot] = soloed;
        }
    }
}

bool SongPlayer::give_back(Loaded* loaded) {
    for (auto& slot : returned_) {
        Loaded* empty = nullptr;
        if (slot.compare_exchange_strong(empty, loaded)) {
            wake();
            return true;
        }
    }
    return false;
}

namespace {

// The song frame at or before a host frame at `step` song frames a host
// frame.
long long song_index(int64_t host_frame, double step) {
    return static_cast<long long>(std::floor(static_cast<double>(host_frame) * step));
}

}  // namespace

std::string SongPlayer::rate_message(double rate) {
    if (rate == SONG_RATE) return "";
    const std::string hz = std::to_string(static_cast<long long>(std::llround(rate))) + " Hz";
    if (!plays_at(rate)) return "zef: the host runs at " + hz + ": zef plays from 11025 to 384000 Hz and stays silent";
    return "zef: the host runs at " + hz +
           ": the song, rendered at 44100 Hz, is resampled by linear interpolation and is not exactly the render";
}

void SongPlayer::drop_current() {
    if (give_back(current_)) current_ = nullptr;
    kept_ = 0;
}

void SongPlayer::process(float* left, float* right, uint32_t frames, bool playing, int64_t position, double rate) {
    // The worker positions songs in song frames.
    host_frame_.store(rate == SONG_RATE ? position : song_index(position, SONG_RATE / rate));
    host_playing_.store(playing);
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    // Only this thread empties the ready slot (the worker may replace what
    // is in it, never empty it), so a song seen there is still there.
    if (ready_.load() != nullptr && (current_ == nullptr || give_back(current_))) {
        current_ = ready_.exchange(nullptr);
        kept_ = 0;
    }
    const bool continuous = position == expected_position_;
    expected_position_ = playing ? position + frames : position;
    // Stopped, the song is given back for the spare, which the worker
    // positions here.
    if (!playing && current_ != nullptr && spare_ready_.load() && give_back(current_)) {
        spare_ready_.store(false);
        current_ = nullptr;
        kept_ = 0;
    }
    if (current_ == nullptr) return;
    apply_mutes(*current_);
    if (rate != SONG_RATE) {
        if (plays_at(rate)) process_resampled(left, right, frames, playing, position, rate, continuous);
        return;
    }

    const long long at = zef_song_frame(current_->song);
    const long long end = zef_song_frames(current_->song);
    const bool in_place = at == position || (at >= end && position >= end);
    if (!playing) {
        // Stopped elsewhere: seek now, so that the song is there when the
        // transport starts.
        if (!in_place && give_back(current_)) current_ = nullptr;
        return;
    }
    uint32_t start = 0;
    if (!in_place) {
        // A song ahead of a transport that went on is waited for; after a
        // jump of the transport it is positioned again.
        if (!continuous || at < position || at - position > WAIT_FRAMES) {
            if (give_back(current_)) current_ = nullptr;
            return;
        }
        // Positioned ahead: silent until the transport gets there.
        if (at - position >= frames) return;
        start = static_cast<uint32_t>(at - position);
    }
    const float gain = gain_.load(std::memory_order_relaxed);
    const size_t chunk_frames = scratch_.size() / 2;
    for (uint32_t done = start; done < frames;) {
        const size_t want = std::min<size_t>(frames - done, chunk_frames);
        const size_t got = zef_song_render_f32(current_->song, scratch_.data(), want);
        for (size_t i = 0; i < got; ++i) {
            left[done + i] = scratch_[2 * i] * gain;
            right[done + i] = scratch_[2 * i + 1] * gain;
        }
        if (got < want) break;  // the end of the song
        done += static_cast<uint32_t>(got);
    }
}

// The song's frames interpolated linearly at the host's frames: host frame
// p plays song time t = p x 44100 / rate, between song frames floor(t) and
// floor(t) + 1. What a host frame plays depends on that frame alone, never
// on the blocks; but it is not the render's, which has no samples between
// its frames.
void SongPlayer::process_resampled(float* left, float* right, uint32_t frames, bool playing, int64_t position,
                                   double rate, bool continuous) {
    const double step = SONG_RATE / rate;
    zef_song* song = current_->song;
    const long long at = zef_song_frame(song);
    const long long end = zef_song_frames(song);
    const long long first = song_index(position, step);
    const long long next = base_ + kept_;  // the frame the song goes on at
    bool in_place = false;
    if (kept_ > 0 && base_ <= first && first <= next && (at == next || at >= end)) {
        in_place = true;
    } else if (at == first) {
        base_ = first;
        kept_ = 0;
        in_place = true;
    } else if (at >= end && first >= end) {
        return;  // after the end
    }
    if (!playing) {
        if (!in_place) drop_current();
        return;
    }
    uint32_t start = 0;
    if (!in_place) {
        if (!continuous || kept_ > 0 || at < first || at - first > WAIT_FRAMES) {
            drop_current();
            return;
        }
        // Positioned ahead: silent until the transport's song time gets
        // there.
        while (start < frames && song_index(position + start, step) < at) ++start;
        if (start == frames) return;
        base_ = at;
        kept_ = 0;
    }
    const double gain = gain_.load(std::memory_order_relaxed);
    for (uint32_t done = start; done < frames;) {
        const uint32_t n = std::min(frames - done, RESAMPLE_CHUNK);
        const long long from = song_index(position + done, step);
        const long long last = song_index(position + done + n - 1, step) + 1;
        // Drop the frames before this chunk's first; keep the one or two it
        // shares with the chunk before.
        const long long drop = std::min(std::max<long long>(from - base_, 0), kept_);
        std::copy(resample_.begin() + 2 * drop, resample_.begin() + 2 * kept_, resample_.begin());
        base_ += drop;
        kept_ -= drop;
        const long long need = last + 1 - (base_ + kept_);
        if (need > 0) {
            float* into = resample_.data() + 2 * kept_;
            const size_t got = zef_song_render_f32(song, into, static_cast<size_t>(need));
            std::fill(into + 2 * got, into + 2 * need, 0.0f);  // after the end of the song
            kept_ += need;
        }
        for (uint32_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(position + done + k) * step;
            const long long i = static_cast<long long>(std::floor(t));
            const double fraction = t - static_cast<double>(i);
            const float* a = resample_.data() + 2 * (i - base_);
            left[done + k] = static_cast<float>((a[0] + (static_cast<double>(a[2]) - a[0]) * fraction) * gain);
            right[done + k] = static_cast<float>((a[1] + (static_cast<double>(a[3]) - a[1]) * fraction) * gain);
        }
        done += n;
    }
}

void SongPlayer::seek_to_frame(zef_song* song, long long frame) {
    // The last row that starts at or before the frame.
    int low = 0, high = zef_song_rows(song);
    while (low < high) {
        const int middle = low + (high - low + 1) / 2;
        if (zef_song_row_frame(song, middle) <= frame) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    long long at = zef_song_frame(song);
    // Rendering on is quicker than a seek while no snapshot lies between.
    if (at > frame || low - zef_song_row(song) >= zef_song_snapshot_interval(song)) {
        zef_song_seek_row(song, low);
        at = zef_song_frame(song);
    }
    const size_t chunk = discard_.size() / 2;
    while (at < frame) {
        const size_t n = static_cast<size_t>(std::min<long long>(frame - at, static_cast<long long>(chunk)));
        if (zef_song_render_f32(song, discard_.data(), n) == 0) break;
        at = zef_song_frame(song);
    }
}

void SongPlayer::position(Loaded& loaded) {
    apply_mutes(loaded);
    const long long end = zef_song_frames(loaded.song);
    long long lead = FIRST_LEAD_FRAMES;
    for (int attempt = 0; attempt < SEEK_ATTEMPTS; ++attempt) {
        const bool playing = host_playing_.load();
        const long long host = host_frame_.load();
        const long long target = std::clamp<long long>(playing ? host + lead : host, 0, end);
        seek_to_frame(loaded.song, target);
        const long long now = host_frame_.load();
        if (!host_playing_.load()) {
            if (now == host) return;
            continue;  // stopped somewhere else meanwhile
        }
        if (now <= target || target == end) return;
        // The seek took longer than the lead: aim further ahead.
        lead = std::min<long long>(2 * std::max(lead, now - host), WAIT_FRAMES / 2);
    }
}

bool SongPlayer::prepare_spare() {
    // Stretches of rows long enough for the threaded walk.
    constexpr int STRETCH_ROWS = 128;
    const int rows = zef_song_rows(spare_->song);
    while (zef_song_row(spare_->song) < rows) {
        if (quit_.load() || incoming_.load() != nullptr || returned_[0].load() != nullptr ||
            returned_[1].load() != nullptr) {
            return false;
        }
        zef_song_seek_row(spare_->song, std::min(zef_song_row(spare_->song) + STRETCH_ROWS, rows));
    }
    return true;
}

void SongPlayer::worker_loop() {
    for (;;) {
        const uint32_t seen = wake_.load();
        if (quit_.load()) return;
        Loaded* next = nullptr;
        bool fresh_song = false;
        if (Loaded* fresh = incoming_.exchange(nullptr)) {
            latest_ = fresh;
            next = fresh;
            fresh_song = true;
            // The spare of the song before is of no use now.
            close(spare_);
            spare_ = nullptr;
            spare_ready_.store(false);
        }
        for (auto& slot : returned_) {
            Loaded* back = slot.exchange(nullptr);
            if (back == nullptr) continue;
            // The song to play came back for a seek (or for the spare); an
            // older one is done.
            if (back == latest_ && next == nullptr) {
                if (spare_ != nullptr) {
                    close(back);
                    latest_ = next = spare_;
                    spare_ = nullptr;
                    spare_ready_.store(false);
                } else {
                    next = back;
                }
            } else {
                close(back);
            }
        }
        if (next != nullptr) {
            position(*next);
            close(ready_.exchange(next));
            ready_generation_.store(next->generation);
        }
        if (fresh_song) {
            zef_song* copy = zef_song_open(latest_->module.data(), latest_->module.size(), nullptr, 0);
            if (copy != nullptr) {
                zef_song_set_threads(copy, SEEK_THREADS);
                spare_ = new Loaded;
                spare_->song = copy;
                spare_->generation = latest_->generation;
                spare_done_ = false;
            }
        }
        if (spare_ != nullptr && !spare_done_ && prepare_spare()) {
            spare_done_ = true;
            spare_ready_.store(true);
        }
        wake_.wait(seen);
    }
}

}  // namespace zef_plugin
