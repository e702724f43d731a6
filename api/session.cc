// Playing a song by frames, with snapshots for seeking and swapping.
#include "api/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/render_loop.h"
#include "render/wav_format.h"
#include "format/module_format.h"

namespace zef {

// Keeps the highest absolute sample of each channel's buffer.
class Session::LevelTap : public MixTap {
public:
    explicit LevelTap(int channels) : peaks_(static_cast<size_t>(channels), 0.0f) {}
    void channel_rendered(int channel, const float* buffer, int frames) override {
        float peak = peaks_[channel];
        for (int i = 0; i < 2 * frames; ++i) peak = std::max(peak, std::fabs(buffer[i]));
        peaks_[channel] = peak;
    }
    void mix(const float* buffer, int frames) { channel_rendered(0, buffer, frames); }
    std::vector<float> peaks_;
};

std::unique_ptr<Session> Session::open(std::span<const uint8_t> image, LoadError& error) {
    std::unique_ptr<Song> song = Song::load(image, error);
    if (!song) return nullptr;
    return std::unique_ptr<Session>(new Session(std::move(song)));
}

Session::Session(std::unique_ptr<Song> song)
    : song_(std::move(song)),
      muted_(static_cast<size_t>(song_->layout().channel_count), 0),
      soloed_(muted_.size(), 0),
      row_mix_(2 * static_cast<size_t>(std::max(song_->longest_row(), 1))),
      levels_(std::make_unique<LevelTap>(song_->layout().channel_count)),
      marks_(rows()),
      mark_mutes_(muted_.size(), 0) {
    choose_interval(64u << 20);
    keep_snapshot();
}

Session::~Session() = default;
Session& Session::operator=(Session&&) noexcept = default;

int32_t Session::row() const {
    const int32_t next = song_->state().row_counter;
    return row_offset_ < row_frames_ ? next - 1 : next;
}

std::vector<uint8_t> Session::heard_mutes() const {
    std::vector<uint8_t> heard = muted_;
    const bool any_solo = std::find(soloed_.begin(), soloed_.end(), 1) != soloed_.end();
    if (any_solo) {
        for (size_t c = 0; c < heard.size(); ++c) {
            if (is_generator(song_->layout().types[c]) && soloed_[c] == 0) heard[c] = 1;
        }
    }
    return heard;
}

void Session::apply_mutes() {
    const std::vector<uint8_t> heard = heard_mutes();
    bool changed = false;
    for (size_t c = 0; c < heard.size(); ++c) {
        changed = changed || song_->muted(static_cast<int>(c)) != (heard[c] != 0);
        song_->set_muted(static_cast<int>(c), heard[c] != 0);
    }
    // From here the state mixes two sets of mutes; it is exact again after
    // a seek (or at row 0, where no send has been heard yet).
    if (changed && song_->state().row_counter > 0) exact_ = false;
    if (changed) marks_.state_moved();
}

bool Session::set_muted(int channel, bool muted) {
    if (channel < 0 || channel >= channels()) return false;
    muted_[channel] = muted ? 1 : 0;
    apply_mutes();
    return true;
}

bool Session::set_soloed(int channel, bool soloed) {
    if (channel < 0 || channel >= channels() || !is_generator(song_->layout().types[channel])) return false;
    soloed_[channel] = soloed ? 1 : 0;
    apply_mutes();
    return true;
}

bool Session::muted(int channel) const { return channel >= 0 && channel < channels() && muted_[channel] != 0; }
bool Session::soloed(int channel) const { return channel >= 0 && channel < channels() && soloed_[channel] != 0; }
bool Session::heard_muted(int channel) const {
    return channel >= 0 && channel < channels() && song_->muted(channel);
}

void Session::set_threads(int threads) { threads_ = std::max(threads, 1); }

bool Session::next_row() {
    if (song_->state().row_counter >= rows()) {
        mark_row();
        return false;
    }
    mark_row();
    keep_snapshot();
    keep_recent();
    // While the song is its own, rows are mixed whole (the drums draw their
    // noise row by row); with live on, the state at the row's start is kept
    // so that a note can start inside the row.
    const bool in_blocks = live_ && !exact_;
    if (live_ && exact_) {
        song_->snapshot_into(row_start_);
        row_start_row_ = song_->state().row_counter;
    }
    song_->set_tap(levels_.get());
    row_frames_ = song_->begin_row();
    row_volume_ = song_->state().master_volume;
    row_offset_ = 0;
    row_mixed_ = 0;
    if (!in_blocks) {
        song_->mix_row(row_mix_.data(), row_frames_);
        levels_->mix(row_mix_.data(), row_frames_);
        row_mixed_ = row_frames_;
    }
    song_->set_tap(nullptr);
    return true;
}

void Session::mix_more() {
    const int32_t n = std::min<int32_t>(LIVE_BLOCK, row_frames_ - row_mixed_);
    if (n <= 0) return;
    float* at = row_mix_.data() + 2 * static_cast<size_t>(row_mixed_);
    song_->set_tap(levels_.get());
    song_->mix_row(at, n);
    song_->set_tap(nullptr);
    levels_->mix(at, n);
    row_mixed_ += n;
}

namespace {

constexpr int LIVE_COLUMNS = 10;  // PolySynth::MAX_NOTE_COLUMNS

// MIDI key to note byte: octave x 16 + semitone (C is 1), MIDI 69 is A-5.
int note_byte(int key) { return key / 12 * 16 + key % 12 + 1; }

}  // namespace

void Session::set_live(bool on) {
    if (on && !live_) {
        // Everything a note and a hold need, allocated here and not while
        // they play.
        song_->snapshot_into(held_state_);
        song_->snapshot_into(row_start_);
        row_start_row_ = -1;
        held_mix_.assign(2 * static_cast<size_t>(std::min<int32_t>(LIVE_BLOCK, std::max(song_->longest_row(), 1))),
                         0.0f);
        live_keys_.assign(static_cast<size_t>(channels()) * LIVE_COLUMNS, -1);
        live_next_.assign(static_cast<size_t>(channels()), 0);
    }
    if (!on && live_) {
        // The rest of the row at once, as it is mixed without live notes.
        while (row_mixed_ < row_frames_) mix_more();
    }
    live_ = on;
}

bool Session::live_note(int channel, int key, int velocity, bool on) {
    if (channel < 0 || channel >= channels() || key < 0 || key > 127 || velocity < 0 || velocity > 127) return false;
    Device* device = song_->device(channel);
    if (device == nullptr || device->live_columns() == 0) return false;
    if (!live_) set_live(true);
    if (held_ && !held_sounding_) {
        song_->snapshot_into(held_state_);
        held_exact_ = exact_;
        held_sounding_ = true;
        // Between rows (a song not yet started, say) the channels take the
        // next row's parameters; its notes, as the song's own sounding
        // ones, are let go: only what is played is heard.
        if (row_offset_ == row_frames_ && song_->state().row_counter < rows()) song_->begin_row();
        for (int c = 0; c < channels(); ++c) {
            Device* d = song_->device(c);
            if (d == nullptr) continue;
            for (int k = 0; k < std::min(d->live_columns(), LIVE_COLUMNS); ++k) d->play_live(k, 255, 0);
        }
    }
    if (!held_ && exact_ && row_offset_ < row_frames_ && row_start_row_ == song_->state().row_counter - 1) {
        // The row was mixed whole: back to its start, and on to the present
        // frame a block at a time (those frames were heard already).
        song_->restore(row_start_);
        song_->begin_row();
        if (row_offset_ > 0) song_->mix_row(row_mix_.data(), row_offset_);
        row_mixed_ = row_offset_;
    }
    // From here the state holds a note that no row plays.
    exact_ = false;
    marks_.state_moved();
    const int columns = std::min(device->live_columns(), LIVE_COLUMNS);
    int16_t* keys = live_keys_.data() + static_cast<size_t>(channel) * LIVE_COLUMNS;
    if (on && velocity > 0) {
        int column = -1;
        for (int k = 0; k < columns && column < 0; ++k) {
            if (keys[k] == key) column = k;
        }
        for (int k = 0; k < columns && column < 0; ++k) {
            const int c = (live_next_[channel] + k) % columns;
            if (keys[c] < 0) column = c;
        }
        if (column < 0) column = live_next_[channel] % columns;
        const int level = (velocity * 255 + 63) / 127;
        device->play_live(column, note_byte(key), level);
        keys[column] = static_cast<int16_t>(key);
        live_next_[channel] = static_cast<uint8_t>((column + 1) % columns);
    } else {
        for (int k = 0; k < columns; ++k) {
            if (keys[k] != key) continue;
            device->play_live(k, 255, 0);
            keys[k] = -1;
        }
    }
    song_->mixer().set_live(channel, true);
    return true;
}

void Session::end_held_sound() {
    if (!held_sounding_) return;
    song_->restore(held_state_);
    exact_ = held_exact_;
    held_sounding_ = false;
    song_->mixer().clear_live();
    std::fill(live_keys_.begin(), live_keys_.end(), int16_t{-1});
}

void Session::set_held(bool held) {
    if (held && !live_) set_live(true);
    if (!held) end_held_sound();
    held_ = held;
}

bool Session::go_to(int32_t row) {
    end_held_sound();
    row_start_row_ = -1;
    song_->mixer().clear_live();
    std::fill(live_keys_.begin(), live_keys_.end(), int16_t{-1});
    const Kept* from = nearest_snapshot(row);
    const int32_t at = song_->state().row_counter;
    // Going on from the live state is exact when it is ahead of the snapshot.
    const bool restore = !(exact_ && at <= row && row_offset_ == row_frames_ && (from == nullptr || from->row <= at));
    if (restore) {
        song_->restore(*from->state);
        exact_ = true;
        marks_.state_moved();
    }
    skip_to_row(row);
    anchor_row_ = -1;  // passed, or not on the way of the first one
    row_frames_ = 0;
    row_offset_ = 0;
    row_mixed_ = 0;
    frame_ = frames_in_rows(song_->layout(), 0, row);
    return restore;
}

bool Session::seek_row(int32_t row) {
    if (row < 0 || row > rows()) return false;
    const bool jumped = go_to(row);
    if (!exact_ || cache_.recent_slots() == 0 || row <= 0 || row >= rows()) return true;
    // A seek that lands where a pinned snapshot is uses it again; one that
    // jumped elsewhere (not one that went on ahead from the live state, as
    // a player catching up does) is pinned, unless a snapshot is there.
    std::vector<uint8_t> mutes = heard_mutes();
    if (cache_.use_pin(row, mutes)) return true;
    const Kept* there = nearest_snapshot(row);
    const bool pin = pin_next_seek_;
    pin_next_seek_ = true;
    if (jumped && pin && (there == nullptr || there->row != row)) {
        cache_.pin(Kept{row, std::move(mutes), std::make_shared<const SongSnapshot>(song_->snapshot())});
    }
    return true;
}

template <class Convert>
size_t Session::render(size_t frames, Convert convert) {
    size_t done = 0;
    if (held_) {
        // The clock stands still: the position does not move.
        const size_t block = held_mix_.size() / 2;
        while (done < frames) {
            const size_t n = std::min(frames - done, block);
            if (held_sounding_) {
                song_->set_tap(levels_.get());
                song_->mix_row(held_mix_.data(), static_cast<int32_t>(n));
                song_->set_tap(nullptr);
                levels_->mix(held_mix_.data(), static_cast<int>(n));
            } else {
                std::fill(held_mix_.begin(), held_mix_.end(), 0.0f);
            }
            convert(held_mix_.data(), done, static_cast<int>(n), row_volume_);
            done += n;
        }
        return done;
    }
    while (done < frames) {
        if (row_offset_ == row_frames_ && !next_row()) break;
        if (row_offset_ == row_mixed_) mix_more();
        const size_t n = std::min(frames - done, static_cast<size_t>(row_mixed_ - row_offset_));
        convert(row_mix_.data() + 2 * static_cast<size_t>(row_offset_), done, static_cast<int>(n), row_volume_);
        row_offset_ += static_cast<int32_t>(n);
        done += n;
    }
    frame_ += done;
    return done;
}

size_t Session::render_f32(float* interleaved, size_t frames) {
    return render(frames, [&](const float* mix, size_t at, int n, uint8_t volume) {
        convert_to_float(mix, interleaved + 2 * at, 2 * n, volume);
    });
}

size_t Session::render_s16(int16_t* interleaved, size_t frames) {
    return render(frames, [&](const float* mix, size_t at, int n, uint8_t volume) {
        convert_to_pcm16(mix, interleaved + 2 * at, 2 * n, volume);
    });
}

std::unique_ptr<Session> Session::successor(std::span<const uint8_t> image, LoadError& error) const {
    std::unique_ptr<Song> song = Song::load(image, error);
    if (!song) return nullptr;
    std::unique_ptr<Session> next(new Session(std::move(song)));
    next->first_changed_ = first_changed_row(song_->layout(), next->song_->layout());
    next->threads_ = threads_;
    next->choose_interval(cache_.budget());
    if (next->channels() == channels()) {
        next->muted_ = muted_;
        for (size_t c = 0; c < soloed_.size(); ++c) {
            next->soloed_[c] = is_generator(next->song_->layout().types[c]) ? soloed_[c] : 0;
        }
        next->apply_mutes();
        next->exact_ = true;
    }
    next->marks_.set_on(marks_.on());
    if (next->first_changed_ == 0) return next;
    // The digests up to the first changed row hold for the new song too.
    next->marks_.inherit(marks_, next->first_changed_);
    // From the first row after the last changed one the two songs may meet
    // again: until then the successor holds on to our digests and our
    // snapshots of the rows after the edit.
    const int32_t last = last_changed_row(song_->layout(), next->song_->layout());
    if (marks_.on() && rows() == next->rows() && last >= 0 && last + 1 < rows()) {
        auto ancestor = std::make_unique<AncestorStates>();
        ancestor->from_row = last + 1;
        ancestor->marks = marks_.all();
        ancestor->last_kept = -1;
        for (const std::vector<Kept>* kept : {&cache_.interval_states(), &cache_.recent()}) {
            for (const Kept& k : *kept) {
                if (k.row < ancestor->from_row) continue;
                ancestor->kept.push_back(k);
                ancestor->last_kept = std::max(ancestor->last_kept, k.row);
            }
        }
        for (const Kept& k : cache_.pinned()) {
            if (k.row < ancestor->from_row) continue;
            ancestor->pinned.push_back(k);
            ancestor->last_kept = std::max(ancestor->last_kept, k.row);
        }
        next->marks_.hold(std::move(ancestor));
    }
    // Snapshots up to the first changed row hold the new song's state too;
    // the row-0 one that the successor made is as good as ours.
    for (const Kept& k : cache_.interval_states()) {
        if (k.row > 0 && k.row <= next->first_changed_ && k.row % next->cache_.interval() == 0) {
            next->keep(k.row, k.mutes, k.state);
        }
    }
    for (const Kept& k : cache_.recent()) {
        if (k.row <= next->first_changed_) next->cache_.add_recent(k, true);
    }
    for (const Kept& k : cache_.pinned()) {
        if (k.row <= next->first_changed_ && next->cache_.recent_slots() > 0) next->cache_.pin(k);
    }
    // Another edit near this one is likely (a note tried again and again):
    // the successor pins the state at the first changed row, or just before
    // it, as it renders past it, in place of the oldest pin; the latest of
    // ours must stay (a loop's start), so its first seek (to the play
    // position) pins nothing.
    if (next->first_changed_ < next->rows()) {
        next->anchor_row_ = next->first_changed_ / RECENT_STEP * RECENT_STEP;
        next->pin_next_seek_ = false;
    }
    // So does the live state, the state at the start of the next row, when
    // the edit lies ahead of it.
    const int32_t live = song_->state().row_counter;
    if (exact_ && live > 0 && live <= next->first_changed_ && live <= next->rows()) {
        next->keep(live, next->heard_mutes(), std::make_shared<const SongSnapshot>(song_->snapshot()));
    }
    return next;
}

bool Session::replace(std::span<const uint8_t> image, LoadError& error) {
    std::unique_ptr<Session> next = successor(image, error);
    if (!next) return false;
    if (held_) set_held(false);
    while (row_mixed_ < row_frames_) mix_more();
    const int32_t row = std::min(this->row(), next->rows());
    const bool inside_row = row_offset_ < row_frames_ && row < next->rows();
    const int32_t offset = inside_row ? row_offset_ : 0;
    next->live_ancestor_ = this;
    if (exact_ && inside_row && next->first_changed_ > row) {
        // The row being played sounds the same in the new song: keep
        // playing it, and go on from the live state after it.
        next->go_to(row + 1);
        next->row_mix_.assign(row_mix_.begin(), row_mix_.end());
        next->row_mix_.resize(2 * static_cast<size_t>(std::max(next->song_->longest_row(), 1)));
        next->row_frames_ = row_frames_;
        next->row_mixed_ = row_frames_;
        next->row_offset_ = row_offset_;
        next->row_volume_ = row_volume_;
        next->frame_ = frame_;
    } else {
        next->go_to(row);
        if (offset > 0 && next->next_row()) {
            next->row_offset_ = std::min(offset, next->row_frames_);
            next->frame_ += static_cast<uint64_t>(next->row_offset_);
        }
    }
    next->live_ancestor_ = nullptr;
    next->pin_next_seek_ = true;
    if (live_) next->set_live(true);
    next->levels_ = std::move(levels_);
    if (next->levels_->peaks_.size() != static_cast<size_t>(next->channels())) {
        next->levels_ = std::make_unique<LevelTap>(next->channels());
    }
    *this = std::move(*next);
    return true;
}

int32_t Session::replace_cost(std::span<const uint8_t> image, LoadError& error) const {
    ModuleLayout layout;
    if (!parse_module(image, layout, error)) return -1;
    const int32_t first = first_changed_row(song_->layout(), layout);
    const int32_t target = std::min(row(), std::max(layout.song_rows, 0));
    // As successor() and replace() do: the live state when the edit lies
    // ahead of it, else the nearest snapshot that stays valid.
    const int32_t live = song_->state().row_counter;
    if (exact_ && live > 0 && live <= first && target <= live) return 0;
    if (first == 0) return target;
    const Kept* from = nearest_snapshot(std::min(first, target));
    return target - (from == nullptr ? 0 : from->row);
}

void Session::take_levels(std::vector<float>& peaks) {
    peaks = levels_->peaks_;
    std::fill(levels_->peaks_.begin(), levels_->peaks_.end(), 0.0f);
}

}  // namespace zef
