// Playing a song by frames, with snapshots for seeking and swapping.
#include "api/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/render_loop.h"
#include "render/wav_format.h"
#include "format/module_format.h"

namespace zef {

namespace {

// First row at which two columns of row bytes differ; rows past the end of
// one of them count as different from any row that is there.
int32_t first_difference(const uint8_t* a, int a_rows, const uint8_t* b, int b_rows) {
    const int common = std::min(a_rows, b_rows);
    for (int k = 0; k < common; ++k) {
        if (a[k] != b[k]) return k;
    }
    return a_rows == b_rows ? INT32_MAX : common;
}

bool same_graph(const ModuleLayout& a, const ModuleLayout& b) {
    if (a.channel_count != b.channel_count || a.order != b.order || a.types != b.types) return false;
    if (a.has_master_track != b.has_master_track || a.bpm != b.bpm || a.rows_per_beat != b.rows_per_beat) return false;
    if (a.routes.size() != b.routes.size()) return false;
    for (size_t i = 0; i < a.routes.size(); ++i) {
        const Route& r = a.routes[i];
        const Route& s = b.routes[i];
        if (r.source != s.source || r.destination != s.destination || r.amount != s.amount) return false;
    }
    for (size_t c = 0; c < a.channels.size(); ++c) {
        const ChannelBlock& x = a.channels[c];
        const ChannelBlock& y = b.channels[c];
        if (x.first_row != y.first_row || x.last_row != y.last_row || x.voices != y.voices ||
            x.row_width != y.row_width) {
            return false;
        }
    }
    return true;
}

}  // namespace

int32_t first_changed_row(const ModuleLayout& before, const ModuleLayout& after) {
    if (!same_graph(before, after)) return 0;
    int32_t first = std::min(std::max(before.song_rows, 0), std::max(after.song_rows, 0));
    if (before.has_master_track) {
        const MasterTrackView& m = before.master;
        const MasterTrackView& n = after.master;
        for (const auto& [x, y] : {std::pair{m.volume, n.volume}, {m.rows_per_beat, n.rows_per_beat}, {m.bpm, n.bpm}}) {
            first = std::min(first, first_difference(x, m.length, y, n.length));
        }
    }
    for (size_t c = 0; c < before.channels.size(); ++c) {
        const ChannelBlock& x = before.channels[c];
        const ChannelBlock& y = after.channels[c];
        if (!has_device(x.type)) continue;
        for (int j = 0; j < x.row_width; ++j) {
            first = std::min(first, first_difference(x.pattern + static_cast<size_t>(j) * x.row_count, x.row_count,
                                                     y.pattern + static_cast<size_t>(j) * y.row_count, y.row_count));
        }
    }
    return first;
}

namespace {

// Last row at which two columns differ, as first_difference: rows past the
// end of the shorter differ from any.
int32_t last_difference(const uint8_t* a, int a_rows, const uint8_t* b, int b_rows) {
    if (a_rows != b_rows) return std::max(a_rows, b_rows) - 1;
    for (int k = a_rows - 1; k >= 0; --k) {
        if (a[k] != b[k]) return k;
    }
    return -1;
}

// FNV-1a over the mutes: which marks were rendered with which mutes.
uint64_t mutes_key(const std::vector<uint8_t>& mutes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t m : mutes) h = (h ^ m) * 0x100000001B3ull;
    return h;
}

}  // namespace

int32_t last_changed_row(const ModuleLayout& before, const ModuleLayout& after) {
    int32_t last = -1;
    if (before.has_master_track) {
        const MasterTrackView& m = before.master;
        const MasterTrackView& n = after.master;
        for (const auto& [x, y] : {std::pair{m.volume, n.volume}, {m.rows_per_beat, n.rows_per_beat}, {m.bpm, n.bpm}}) {
            last = std::max(last, last_difference(x, m.length, y, n.length));
        }
    }
    for (size_t c = 0; c < before.channels.size() && c < after.channels.size(); ++c) {
        const ChannelBlock& x = before.channels[c];
        const ChannelBlock& y = after.channels[c];
        if (!has_device(x.type)) continue;
        for (int j = 0; j < x.row_width && j < y.row_width; ++j) {
            last = std::max(last, last_difference(x.pattern + static_cast<size_t>(j) * x.row_count, x.row_count,
                                                  y.pattern + static_cast<size_t>(j) * y.row_count, y.row_count));
        }
    }
    return last;
}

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
      marks_(static_cast<size_t>(std::max(rows(), 0) / MARK_STEP + 1)),
      mark_mutes_(muted_.size(), 0) {
    choose_interval();
    keep_snapshot();
}

Session::~Session() = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::choose_interval() {
    // Row 0's state is as large as any: delay lines and voices are made at
    // load. Keep at most budget / size snapshots, and at least one every
    // 1024 rows however small the budget. Up to a third of them (at most
    // three: the last 48 rows) go to the recent ones, and two to the rows of
    // the last seeks.
    const size_t each = std::max<size_t>(song_->snapshot().bytes, 1);
    snapshot_size_ = each;
    const size_t fit = budget_ / each;
    recent_slots_ = std::min<size_t>(fit / 3, 3);
    const size_t count = std::max<size_t>(fit - recent_slots_ - (recent_slots_ > 0 ? PINNED_SLOTS : 0), 2);
    const int32_t rows = std::max(this->rows(), 1);
    int32_t interval = static_cast<int32_t>((static_cast<size_t>(rows) + count - 2) / (count - 1));
    interval = std::clamp(interval, 16, 1024);
    interval_ = (interval + 15) / 16 * 16;
    if (recent_.size() > recent_slots_) {
        recent_.resize(recent_slots_);
        recent_next_ = 0;
    }
}

void Session::set_snapshot_budget(size_t bytes) {
    budget_ = bytes;
    choose_interval();
    std::erase_if(snapshots_, [&](const Kept& k) { return k.row % interval_ != 0; });
}

size_t Session::snapshot_bytes() const {
    size_t total = 0;
    for (const Kept& k : snapshots_) total += k.state->bytes;
    for (const Kept& k : recent_) total += k.state->bytes;
    for (const Kept& k : pinned_) total += k.state->bytes;
    return total;
}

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
    if (changed) marked_row_ = -1;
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

void Session::set_state_marks(bool on) {
    marks_on_ = on;
    if (!on) {
        std::fill(marks_.begin(), marks_.end(), Mark{});
        ancestor_.reset();
    }
}

bool Session::mark_row() {
    const int32_t row = here();
    if (!marks_on_ || !exact_ || row % MARK_STEP != 0 || row > rows() || row == marked_row_) return false;
    for (size_t c = 0; c < mark_mutes_.size(); ++c) mark_mutes_[c] = song_->muted(static_cast<int>(c)) ? 1 : 0;
    Mark& mark = marks_[static_cast<size_t>(row / MARK_STEP)];
    const bool told = captured_ ? digest_snapshot(*captured_, song_->layout(), mark_mutes_, mark.digest)
                                : digest_song_state(*song_, mark_mutes_, mark.digest);
    if (!told) {
        mark.known = false;
        ancestor_.reset();  // a device that cannot be told: the states never meet
        return false;
    }
    mark.known = true;
    mark.mutes = mutes_key(mark_mutes_);
    marked_row_ = row;
    if (!ancestor_ || row < ancestor_->from_row) return false;
    if (row > ancestor_->last_kept && live_ancestor_ == nullptr) {
        ancestor_.reset();  // nothing of it lies ahead any more
        return false;
    }
    const Mark& theirs = ancestor_->marks[static_cast<size_t>(row / MARK_STEP)];
    if (!theirs.known || !(theirs.digest == mark.digest)) return false;
    take_ancestor_states(row);
    return true;
}

void Session::take_ancestor_states(int32_t row) {
    // The states are the same at `row` with the present mutes, and so are
    // the pattern rows from there: whatever the ancestor knew of the rows
    // from `row` on under these mutes holds here (under others it may not).
    converged_ = row;
    const uint64_t key = marks_[static_cast<size_t>(row / MARK_STEP)].mutes;
    for (size_t k = static_cast<size_t>(row / MARK_STEP); k < marks_.size() && k < ancestor_->marks.size(); ++k) {
        if (ancestor_->marks[k].known && ancestor_->marks[k].mutes == key) marks_[k] = ancestor_->marks[k];
    }
    for (Kept& k : ancestor_->kept) {
        if (k.row < row || k.mutes != mark_mutes_) continue;
        if (k.row % interval_ == 0) {
            keep(k.row, std::move(k.mutes), std::move(k.state));
        } else if (recent_slots_ > 0) {
            if (recent_.size() < recent_slots_) {
                recent_.push_back(std::move(k));
            } else {
                recent_[recent_next_] = std::move(k);
                recent_next_ = (recent_next_ + 1) % recent_.size();
            }
        }
    }
    for (Kept& k : ancestor_->pinned) {
        if (k.row < row || recent_slots_ == 0 || k.mutes != mark_mutes_) continue;
        if (pinned_.size() >= PINNED_SLOTS) pinned_.erase(pinned_.begin());
        pinned_.push_back(std::move(k));
    }
    ancestor_.reset();
}

void Session::pin_anchor() {
    anchor_row_ = -1;
    if (!exact_ || recent_slots_ == 0) return;
    const int32_t row = here();
    const Kept* there = nearest_snapshot(row);
    if (there != nullptr && there->row == row) return;
    if (pinned_.size() >= PINNED_SLOTS) pinned_.erase(pinned_.begin());
    pinned_.push_back(Kept{row, heard_mutes(), state_here()});
}

void Session::jump_ahead(int32_t row) {
    const int32_t at = song_->state().row_counter;
    const Kept* from = nearest_snapshot(row);
    int32_t best = from != nullptr ? from->row : -1;
    const Session* live = live_ancestor_;
    const bool live_fits = live != nullptr && live->exact_ && live->song_->state().row_counter <= row &&
                           live->song_->state().row_counter >= converged_ && live->heard_mutes() == heard_mutes();
    if (live_fits && live->song_->state().row_counter > std::max(best, at)) {
        song_->restore_from(*live->song_);
    } else if (best > at) {
        song_->restore(*from->state);
    } else {
        return;
    }
    marked_row_ = -1;
}

void Session::keep(int32_t row, std::vector<uint8_t> mutes, std::shared_ptr<const SongSnapshot> state) {
    auto at = std::lower_bound(snapshots_.begin(), snapshots_.end(), row,
                               [](const Kept& k, int32_t r) { return k.row < r; });
    if (at != snapshots_.end() && at->row == row) {
        *at = Kept{row, std::move(mutes), std::move(state)};
    } else {
        snapshots_.insert(at, Kept{row, std::move(mutes), std::move(state)});
    }
}

std::shared_ptr<const SongSnapshot> Session::state_here() const {
    return captured_ ? captured_ : std::make_shared<const SongSnapshot>(song_->snapshot());
}

void Session::keep_snapshot() {
    const int32_t row = here();
    if (!exact_ || row % interval_ != 0 || (row >= rows() && row != 0)) return;
    std::vector<uint8_t> mutes = heard_mutes();
    const Kept* there = nearest_snapshot(row);
    if (there != nullptr && there->row == row && (row == 0 || there->mutes == mutes)) return;
    keep(row, std::move(mutes), state_here());
}

void Session::keep_recent() {
    const int32_t row = here();
    if (!exact_ || recent_slots_ == 0 || row % RECENT_STEP != 0 || row % interval_ == 0 || row >= rows()) return;
    std::vector<uint8_t> mutes = heard_mutes();
    for (const Kept& k : recent_) {
        if (k.row == row && k.mutes == mutes) return;  // a loop plays the same rows again
    }
    if (recent_.size() < recent_slots_) {
        recent_.push_back(Kept{row, std::move(mutes), state_here()});
        return;
    }
    Kept& slot = recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % recent_.size();
    slot.row = row;
    slot.mutes = std::move(mutes);
    if (captured_) {
        slot.state = captured_;
    } else if (slot.state.use_count() == 1) {
        // Held by no successor: overwritten in place, so that playing
        // allocates nothing. The snapshot was made non-const (make_shared
        // below); only the sharing sees it as const.
        song_->snapshot_into(const_cast<SongSnapshot&>(*slot.state));
    } else {
        slot.state = std::make_shared<const SongSnapshot>(song_->snapshot());
    }
}

const Session::Kept* Session::nearest_snapshot(int32_t row) const {
    const std::vector<uint8_t> mutes = heard_mutes();
    const Kept* best = nullptr;
    for (const Kept& k : snapshots_) {
        if (k.row > row) break;
        // Row 0's state is the same whatever the mutes.
        if (k.row == 0 || k.mutes == mutes) best = &k;
    }
    for (const std::vector<Kept>* kept : {&recent_, &pinned_}) {
        for (const Kept& k : *kept) {
            if (k.row <= row && (best == nullptr || k.row > best->row) && k.mutes == mutes) best = &k;
        }
    }
    return best;
}

bool Session::next_row() {
    if (song_->state().row_counter >= rows()) {
        mark_row();
        return false;
    }
    mark_row();
    keep_snapshot();
    keep_recent();
    song_->set_tap(levels_.get());
    row_frames_ = song_->begin_row();
    song_->mix_row(row_mix_.data(), row_frames_);
    song_->set_tap(nullptr);
    levels_->mix(row_mix_.data(), row_frames_);
    row_volume_ = song_->state().master_volume;
    row_offset_ = 0;
    return true;
}

namespace {

// Takes rows and throws them away: for rendering ahead to a row.
class DiscardRows : public RowSink {
public:
    bool row(int32_t, const float*, int32_t, uint8_t) override { return true; }
};

}  // namespace

// The states that a seek on several threads keeps, saved by the walk as it
// passes their rows, into snapshots made before it starts (so that the walk
// allocates nothing); each is handed to the session once complete.
class Session::SkipCapture final : public StateCapture {
public:
    SkipCapture(Session& session, int32_t from, std::vector<int32_t> rows, int32_t recent_from)
        : session_(session), from_(from), rows_(std::move(rows)), recent_from_(recent_from) {
        states_.reserve(rows_.size());
        for (size_t k = 0; k < rows_.size(); ++k) states_.push_back(std::make_shared<SongSnapshot>(session_.song_->snapshot()));
    }

    bool wanted(int32_t row) const override { return std::binary_search(rows_.begin(), rows_.end(), from_ + row); }
    void row_starts(int32_t row, uint32_t noise_cursor) override {
        SongSnapshot& saved = slot(row);
        saved.state = session_.song_->state();
        saved.noise_cursor = noise_cursor;
    }
    void device_before(int32_t row, int channel, const Device& device) override {
        slot(row).devices[static_cast<size_t>(channel)]->restore_state(device);
    }
    bool complete(int32_t row) override {
        SongSnapshot& saved = slot(row);
        saved.bytes = sizeof(SongSnapshot);
        for (const std::unique_ptr<Device>& d : saved.devices) {
            if (d != nullptr) saved.bytes += d->state_bytes();
        }
        std::shared_ptr<SongSnapshot> state = std::move(states_[index(row)]);
        met_ = !session_.take_captured(std::move(state), recent_from_);
        return !met_;
    }

    bool met() const { return met_; }

private:
    size_t index(int32_t row) const {
        return static_cast<size_t>(std::lower_bound(rows_.begin(), rows_.end(), from_ + row) - rows_.begin());
    }
    SongSnapshot& slot(int32_t row) { return *states_[index(row)]; }

    Session& session_;
    int32_t from_;
    std::vector<int32_t> rows_;  // absolute, in order
    int32_t recent_from_;
    std::vector<std::shared_ptr<SongSnapshot>> states_;  // by rows_
    bool met_ = false;
};

bool Session::take_captured(std::shared_ptr<const SongSnapshot> state, int32_t recent_from) {
    captured_ = std::move(state);
    const int32_t at = here();
    const bool met = mark_row();
    if (!met) {
        keep_snapshot();
        if (at >= recent_from) keep_recent();
        if (at == anchor_row_) pin_anchor();
    }
    captured_.reset();
    return !met;
}

bool Session::skip_in_one_walk(int32_t row, int32_t recent_from) {
    // The rows at which skip_to_row's steps on one thread would stop: the
    // snapshots and the recent ones, the anchor, and every fourth digest
    // over the rows where the states may meet the ancestor's (an edit's
    // effect mostly dies away within them). Digests at all of them. The
    // states saved only for a digest, or for the ring of recent ones, are
    // held on top of the kept ones while the walk runs: at most half the
    // budget of them, else the walk ends earlier and another goes on.
    const int32_t at = song_->state().row_counter;
    const size_t most_extra = std::max<size_t>(budget_ / 2 / snapshot_size_, 1);
    size_t extra = 0;
    int32_t end = row;
    std::vector<int32_t> wanted;
    for (int32_t r = (at / MARK_STEP + 1) * MARK_STEP; exact_ && r < row; r += MARK_STEP) {
        const bool snapshot = r % interval_ == 0;
        const bool recent = recent_slots_ > 0 && r % RECENT_STEP == 0 && r >= recent_from;
        const bool search = ancestor_ != nullptr && marks_on_ && r + MARK_STEP >= ancestor_->from_row &&
                            r < ancestor_->from_row + SEARCH_ROWS && r % (4 * MARK_STEP) == 0;
        if (!snapshot && !recent && !search && r != anchor_row_) continue;
        if (!snapshot && ++extra > most_extra) {
            end = r;
            break;
        }
        wanted.push_back(r);
    }
    SkipCapture capture(*this, at, std::move(wanted), recent_from);
    DiscardRows discard;
    // Starting the threaded walk costs more than a few rows take.
    render_rows(*song_, discard, nullptr, end - at, end - at >= 64 ? threads_ : 1, &capture);
    return capture.met();
}

void Session::skip_to_row(int32_t row) {
    DiscardRows discard;
    // Recent snapshots only over the rows that the ring can hold.
    const int32_t recent_from = row - static_cast<int32_t>(recent_slots_) * RECENT_STEP;
    while (song_->state().row_counter < row) {
        // Where the state meets the ancestor's, go on from the latest one
        // it kept.
        if (mark_row()) {
            jump_ahead(row);
            if (song_->state().row_counter >= row) break;
            mark_row();
        }
        keep_snapshot();
        const int32_t at = song_->state().row_counter;
        if (at >= recent_from) keep_recent();
        if (at == anchor_row_) pin_anchor();
        if (threads_ > 1) {
            // The walk stops only where the states meet: then on from the
            // ancestor's state, as above.
            if (skip_in_one_walk(row, recent_from)) jump_ahead(row);
            continue;
        }
        // Up to the next row that takes a snapshot or a digest, or the target.
        int32_t stop = std::min(row, (at / interval_ + 1) * interval_);
        if (recent_slots_ > 0) {
            const int32_t next_recent = std::max(at / RECENT_STEP + 1, recent_from / RECENT_STEP) * RECENT_STEP;
            if (next_recent > at) stop = std::min(stop, next_recent);
        }
        // Digests every MARK_STEP rows.
        if (marks_on_) stop = std::min(stop, (at / MARK_STEP + 1) * MARK_STEP);
        if (anchor_row_ > at) stop = std::min(stop, anchor_row_);
        render_rows(*song_, discard, nullptr, stop - at, 1);
    }
    mark_row();
    keep_snapshot();
    keep_recent();
}

bool Session::go_to(int32_t row) {
    const Kept* from = nearest_snapshot(row);
    const int32_t at = song_->state().row_counter;
    // Going on from the live state is exact when it is ahead of the snapshot.
    const bool restore = !(exact_ && at <= row && row_offset_ == row_frames_ && (from == nullptr || from->row <= at));
    if (restore) {
        song_->restore(*from->state);
        exact_ = true;
        marked_row_ = -1;
    }
    skip_to_row(row);
    anchor_row_ = -1;  // passed, or not on the way of the first one
    row_frames_ = 0;
    row_offset_ = 0;
    frame_ = frames_in_rows(song_->layout(), 0, row);
    return restore;
}

bool Session::seek_row(int32_t row) {
    if (row < 0 || row > rows()) return false;
    const bool jumped = go_to(row);
    if (!exact_ || recent_slots_ == 0 || row <= 0 || row >= rows()) return true;
    // A seek that lands where a pinned snapshot is uses it again; one that
    // jumped elsewhere (not one that went on ahead from the live state, as
    // a player catching up does) is pinned, unless a snapshot is there.
    std::vector<uint8_t> mutes = heard_mutes();
    for (size_t k = 0; k < pinned_.size(); ++k) {
        if (pinned_[k].row == row && pinned_[k].mutes == mutes) {
            std::rotate(pinned_.begin() + static_cast<std::ptrdiff_t>(k), pinned_.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                        pinned_.end());
            return true;
        }
    }
    const Kept* there = nearest_snapshot(row);
    const bool pin = pin_next_seek_;
    pin_next_seek_ = true;
    if (jumped && pin && (there == nullptr || there->row != row)) {
        if (pinned_.size() >= PINNED_SLOTS) pinned_.erase(pinned_.begin());
        pinned_.push_back(Kept{row, std::move(mutes), std::make_shared<const SongSnapshot>(song_->snapshot())});
    }
    return true;
}

template <class Convert>
size_t Session::render(size_t frames, Convert convert) {
    size_t done = 0;
    while (done < frames) {
        if (row_offset_ == row_frames_ && !next_row()) break;
        const size_t n = std::min(frames - done, static_cast<size_t>(row_frames_ - row_offset_));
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
    next->budget_ = budget_;
    next->choose_interval();
    if (next->channels() == channels()) {
        next->muted_ = muted_;
        for (size_t c = 0; c < soloed_.size(); ++c) {
            next->soloed_[c] = is_generator(next->song_->layout().types[c]) ? soloed_[c] : 0;
        }
        next->apply_mutes();
        next->exact_ = true;
    }
    next->marks_on_ = marks_on_;
    if (next->first_changed_ == 0) return next;
    // The digests up to the first changed row hold for the new song too.
    for (size_t k = 0; k < next->marks_.size() && k < marks_.size(); ++k) {
        if (static_cast<int32_t>(k) * MARK_STEP <= next->first_changed_) next->marks_[k] = marks_[k];
    }
    // From the first row after the last changed one the two songs may meet
    // again: until then the successor holds on to our digests and our
    // snapshots of the rows after the edit.
    const int32_t last = last_changed_row(song_->layout(), next->song_->layout());
    if (marks_on_ && rows() == next->rows() && last >= 0 && last + 1 < rows()) {
        auto ancestor = std::make_unique<Ancestor>();
        ancestor->from_row = last + 1;
        ancestor->marks = marks_;
        ancestor->last_kept = -1;
        for (const std::vector<Kept>* kept : {&snapshots_, &recent_}) {
            for (const Kept& k : *kept) {
                if (k.row < ancestor->from_row) continue;
                ancestor->kept.push_back(k);
                ancestor->last_kept = std::max(ancestor->last_kept, k.row);
            }
        }
        for (const Kept& k : pinned_) {
            if (k.row < ancestor->from_row) continue;
            ancestor->pinned.push_back(k);
            ancestor->last_kept = std::max(ancestor->last_kept, k.row);
        }
        next->ancestor_ = std::move(ancestor);
    }
    // Snapshots up to the first changed row hold the new song's state too;
    // the row-0 one that the successor made is as good as ours.
    for (const Kept& k : snapshots_) {
        if (k.row > 0 && k.row <= next->first_changed_ && k.row % next->interval_ == 0) next->keep(k.row, k.mutes, k.state);
    }
    for (const Kept& k : recent_) {
        if (k.row <= next->first_changed_ && next->recent_.size() < next->recent_slots_) next->recent_.push_back(k);
    }
    for (const Kept& k : pinned_) {
        if (k.row <= next->first_changed_ && next->recent_slots_ > 0) next->pinned_.push_back(k);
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
