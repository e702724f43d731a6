// The playback policy of every program that plays (the terminal player,
// the web page): ranges and loops that follow the song's length, and edits
// that take over at a row start once a successor has caught up with the
// play position. Written over the C interface alone.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "zef/zef.h"

namespace {

// An edit whose replace renders this many rows again or fewer is made ready
// on the thread that plays: about 20 ms for the embedded song with its
// loading, well inside what a player queues.
constexpr int QUICK_ROWS = 8;
// Rows ahead of the play position at which an edit on its way takes over;
// doubled each time the play position gets past it first (short rows, a
// slow machine), up to LEAD_MOST.
constexpr int LEAD_ROWS = 2;
constexpr int LEAD_MOST = 256;
// A successor further ahead than this of its target (the play position
// jumped back) goes back to it rather than wait to be reached.
constexpr int AHEAD_ROWS = 16;
// Frames rendered and thrown away at a time to reach a frame inside a row.
constexpr size_t SCRATCH_FRAMES = 1024;

void write_error(char* error, size_t error_size, const std::string& text) {
    if (error == nullptr || error_size == 0) return;
    const size_t n = std::min(text.size(), error_size - 1);
    text.copy(error, n);
    error[n] = '\0';
}

// The place of a frame in a song: its row, and the frames into that row.
struct Place {
    int row = 0;
    long long offset = 0;
};

Place place_of(const zef_song* song) {
    const int row = zef_song_row(song);
    return {row, std::max(0LL, zef_song_frame(song) - zef_song_row_frame(song, row))};
}

struct Edit {
    zef_song* song = nullptr;
    int steps = 0;
    int from = -1;  // the row its first step went to
    int lead = LEAD_ROWS;
    bool ready = false;
    Place at;        // where it takes over, in the playing song's rows
    unsigned mutes_seen = 0;
    ~Edit() { zef_song_close(song); }
};

// A live note on its way to the render: written by one thread, read by the
// one that plays, through a ring that allocates nothing.
struct LiveNote {
    int16_t channel;
    uint8_t key;
    uint8_t velocity;
    uint8_t on;
    uint32_t frames;  // released after this many frames rendered; 0: not
};

// A note to release once the player has rendered up to a frame.
struct Release {
    int channel = -1;
    int key = 0;
    long long due = 0;
};
constexpr size_t RELEASES = 64;

class NoteQueue {
public:
    // Writers (the keyboard's thread, a MIDI thread) take turns through a
    // spin lock of their own; the thread that plays only reads, never
    // waiting on it.
    bool push(const LiveNote& note) {
        while (writing_.test_and_set(std::memory_order_acquire)) {
        }
        const uint32_t tail = tail_.load(std::memory_order_relaxed);
        const bool room = tail - head_.load(std::memory_order_acquire) < notes_.size();
        if (room) {
            notes_[tail % notes_.size()] = note;
            tail_.store(tail + 1, std::memory_order_release);
        }
        writing_.clear(std::memory_order_release);
        return room;
    }
    bool pop(LiveNote& note) {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        note = notes_[head % notes_.size()];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<LiveNote, ZEF_PLAYER_NOTE_QUEUE> notes_{};
    std::atomic_flag writing_ = ATOMIC_FLAG_INIT;
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
};

}  // namespace

struct zef_player {
    explicit zef_player(zef_song* playing) : song(playing) {}

    zef_song* song;
    std::vector<int16_t> scratch = std::vector<int16_t>(2 * SCRATCH_FRAMES);

    // Shared with the preparing thread, under `lock`.
    mutable std::mutex lock;
    std::condition_variable idle;  // the edit in hand is back
    std::unique_ptr<Edit> edit;    // the newest edit that has not taken over
    Edit* in_hand = nullptr;       // being stepped, outside the lock
    std::unique_ptr<Edit> dropped; // replaced while in hand: freed once back
    Place position;                // of the playing song
    int position_rows = 0;
    bool paused = false;
    std::vector<uint8_t> muted;  // as set, by channel
    std::vector<uint8_t> soloed;
    unsigned mutes_version = 1;

    NoteQueue notes;

    // The thread that plays only.
    bool live = false;
    std::array<Release, RELEASES> releases{};
    long long rendered = 0;  // frames rendered in all, held ones too
    long long notes_played = 0;
    long long note_frame = -1;
    int end_row = -1;
    bool loop = false;
    int loop_first = 0;
    int loop_end = -1;
    long long passes_wanted = 0;
    long long passes = 0;
    bool ended = false;
    int swaps = 0;
    int swap_row = -1;
    int swap_from = -1;
    int swap_steps = -1;
};

namespace {

// The loop's rows in the song playing, as asked but inside it: a loop with
// none there is the whole song.
void loop_rows(const zef_player& p, int& first, int& end) {
    const int rows = zef_song_rows(p.song);
    first = std::clamp(p.loop_first, 0, rows);
    end = p.loop_end < 0 ? rows : std::min(p.loop_end, rows);
    if (end <= first) {
        first = 0;
        end = rows;
    }
}

int range_end(const zef_player& p) {
    const int rows = zef_song_rows(p.song);
    return p.end_row < 0 ? rows : std::min(p.end_row, rows);
}

// Under the lock: what the preparing thread needs of the playing song.
void publish_locked(zef_player& p) {
    p.position = place_of(p.song);
    p.position_rows = zef_song_rows(p.song);
}

void publish(zef_player& p) {
    std::lock_guard<std::mutex> hold(p.lock);
    publish_locked(p);
}

// Under the lock: the mutes as set onto a song with as many channels.
void apply_mutes(const zef_player& p, zef_song* song) {
    if (zef_song_channels(song) != static_cast<int>(p.muted.size())) return;
    for (size_t c = 0; c < p.muted.size(); ++c) {
        const int channel = static_cast<int>(c);
        zef_song_set_muted(song, channel, p.muted[c]);
        if (zef_song_channel_is_generator(song, channel) == 1) zef_song_set_soloed(song, channel, p.soloed[c]);
    }
}

// A paused player with live notes on holds its song at the paused frame.
void sync_live(zef_player& p, bool paused) {
    zef_song_set_live(p.song, p.live ? 1 : 0);
    zef_song_set_held(p.song, p.live && paused ? 1 : 0);
}

// The notes queued so far, onto the song playing.
void play_notes(zef_player& p) {
    for (Release& r : p.releases) {
        if (r.channel >= 0 && r.due <= p.rendered) {
            zef_song_note(p.song, r.channel, r.key, 0, 0);
            r.channel = -1;
        }
    }
    LiveNote note;
    while (p.notes.pop(note)) {
        if (zef_song_note(p.song, note.channel, note.key, note.velocity, note.on) != 0) continue;
        ++p.notes_played;
        p.note_frame = zef_song_frame(p.song);
        // A note played again replaces its release; a key let go has none.
        for (Release& r : p.releases) {
            if (r.channel == note.channel && r.key == note.key) r.channel = -1;
        }
        if (note.on == 0 || note.velocity == 0 || note.frames == 0) continue;
        Release* slot = &p.releases[0];
        for (Release& r : p.releases) {
            if (r.channel < 0) {
                slot = &r;
                break;
            }
            if (r.due < slot->due) slot = &r;
        }
        if (slot->channel >= 0) zef_song_note(p.song, slot->channel, slot->key, 0, 0);  // the soonest, now
        *slot = Release{note.channel, note.key, p.rendered + note.frames};
    }
}

// Renders and throws away the frames of `song` up to `frame`.
void render_up_to(zef_player& p, zef_song* song, long long frame) {
    while (zef_song_frame(song) < frame) {
        const long long left = frame - zef_song_frame(song);
        const size_t n = static_cast<size_t>(std::min<long long>(left, SCRATCH_FRAMES));
        if (zef_song_render_s16(song, p.scratch.data(), n) == 0) break;
    }
}

// The frame of `song` at `at` (a row of the song that plays), kept inside
// the song and inside that row.
long long frame_at(const zef_song* song, Place at) {
    const int rows = zef_song_rows(song);
    const int row = std::min(at.row, rows);
    const long long start = zef_song_row_frame(song, row);
    if (row == rows || row != at.row) return start;
    return start + std::min(at.offset, zef_song_row_frame(song, row + 1) - start);
}

// Brings `song` to `at` exactly: a seek to the row, then the frames into it.
void go_to(zef_player& p, zef_song* song, Place at) {
    const long long frame = frame_at(song, at);
    if (zef_song_frame(song) == frame) return;
    zef_song_seek_row(song, std::min(at.row, zef_song_rows(song)));
    render_up_to(p, song, frame);
}

// Under the lock: whether the edit is where it can take over, and if so
// it is marked ready there.
bool check_ready(zef_player& p, Edit& e) {
    if (e.steps == 0) return false;
    const zef_song* next = e.song;
    const int rows = zef_song_rows(next);
    if (p.paused) {
        const Place at = p.position;
        if (zef_song_frame(next) != frame_at(next, at)) return false;
        e.at = at;
    } else {
        const int target = std::min({rows, p.position_rows, p.position.row + e.lead});
        const Place here = place_of(next);
        if (here.offset != 0 || here.row < target || here.row > target + AHEAD_ROWS || here.row > p.position_rows) {
            return false;
        }
        e.at = {here.row, 0};
    }
    e.ready = true;
    return true;
}

// One step of the edit towards the position seen (outside the lock).
void step(zef_player& p, Edit& e, Place position, int position_rows, bool paused, int rows) {
    zef_song* next = e.song;
    const int next_rows = zef_song_rows(next);
    const int target = paused ? std::min(position.row, next_rows)
                              : std::min({next_rows, position_rows, position.row + e.lead});
    const Place here = place_of(next);
    if (e.steps == 0) {
        // Its last snapshot that still holds: this renders nothing.
        const int interval = std::max(zef_song_snapshot_interval(next), 1);
        const int to = std::min(target, zef_song_first_changed_row(next)) / interval * interval;
        e.from = to;
        zef_song_seek_row(next, to);
    } else if (paused && here.row == target && here.offset == 0) {
        render_up_to(p, next, frame_at(next, position));
    } else if (here.row > target || (here.row == target && here.offset != 0)) {
        // Ahead: back to the target (the play position jumped back, or a
        // paused one waits at another frame), or on to a row start.
        const bool back = paused || here.row > target + AHEAD_ROWS;
        zef_song_seek_row(next, back ? target : std::min(here.row + 1, next_rows));
    } else {
        const int to = zef_song_converged_row(next) >= 0 ? target : here.row + std::max(rows, 1);
        zef_song_seek_row(next, std::min(target, to));
    }
    ++e.steps;
}

// The edit takes over: the playing song is closed.
void switch_to(zef_player& p, std::unique_ptr<Edit> e) {
    zef_song* next = e->song;
    e->song = nullptr;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        const size_t channels = static_cast<size_t>(zef_song_channels(next));
        if (channels == p.muted.size()) {
            apply_mutes(p, next);
            for (size_t c = 0; c < channels; ++c) p.soloed[c] = zef_song_channel_is_generator(next, static_cast<int>(c)) == 1 ? p.soloed[c] : 0;
        } else {
            p.muted.assign(channels, 0);
            p.soloed.assign(channels, 0);
        }
        ++p.mutes_version;
        zef_song_close(p.song);
        p.song = next;
        publish_locked(p);
        sync_live(p, p.paused);
    }
    ++p.swaps;
    p.swap_row = zef_song_row(next);
    p.swap_from = e->from;
    p.swap_steps = e->from < 0 ? -1 : e->steps;
    p.ended = false;
}

// Under the lock: a ready edit that the play position can no longer reach
// goes back on its way.
void not_ready_locked(zef_player& p) {
    if (p.edit) p.edit->ready = false;
}

// The frame of the playing song at which the ready edit takes over, or -1.
long long takeover_frame(zef_player& p) {
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.edit || !p.edit->ready) return -1;
    return zef_song_row_frame(p.song, p.edit->at.row) + p.edit->at.offset;
}

bool take_over(zef_player& p) {
    std::unique_ptr<Edit> e;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (!p.edit || !p.edit->ready) return false;
        const long long due = zef_song_row_frame(p.song, p.edit->at.row) + p.edit->at.offset;
        const long long frame = zef_song_frame(p.song);
        // A successor at its end (a song shorter than the position) takes
        // over once the position is past it: the new song is over.
        const bool at_end = p.edit->at.row >= zef_song_rows(p.edit->song);
        if (frame < due || (frame > due && !at_end)) {
            if (frame > due) {
                // The position got there first: further ahead next time.
                p.edit->ready = false;
                p.edit->lead = std::min(2 * p.edit->lead, LEAD_MOST);
            }
            return false;
        }
        e = std::move(p.edit);
    }
    switch_to(p, std::move(e));
    return true;
}

template <class Sample, class Render>
size_t render(zef_player& p, Sample* out, size_t frames, Render render_song) {
    if (frames == 0) return 0;
    if (p.live) {
        bool paused = false;
        {
            std::lock_guard<std::mutex> hold(p.lock);
            paused = p.paused;
        }
        if (paused) {
            // Held at the paused frame: an edit ready there takes over first.
            take_over(p);
            play_notes(p);
            const size_t got = render_song(p.song, out, frames);
            p.rendered += static_cast<long long>(got);
            return got;
        }
    }
    // At most a wrap and a takeover before frames come, or the end.
    for (int tries = 0; tries < 4; ++tries) {
        take_over(p);
        int first = 0;
        int end = 0;
        loop_rows(p, first, end);
        if (!p.loop) end = range_end(p);
        const long long end_frame = zef_song_row_frame(p.song, end);
        const long long frame = zef_song_frame(p.song);
        if (frame >= end_frame) {
            if (!p.loop) {
                if (!p.ended) ++p.passes;
                p.ended = true;
                return 0;
            }
            if (p.ended) return 0;
            ++p.passes;
            if (p.passes_wanted > 0 && p.passes >= p.passes_wanted) {
                p.ended = true;
                return 0;
            }
            zef_song_seek_row(p.song, first);
            std::lock_guard<std::mutex> hold(p.lock);
            not_ready_locked(p);
            publish_locked(p);
            continue;
        }
        long long want = std::min<long long>(static_cast<long long>(frames), end_frame - frame);
        const long long due = takeover_frame(p);
        if (due > frame) want = std::min(want, due - frame);
        play_notes(p);
        const size_t got = render_song(p.song, out, static_cast<size_t>(want));
        p.rendered += static_cast<long long>(got);
        publish(p);
        return got;
    }
    return 0;
}

// Drops the edit that has not taken over; one in hand is freed when it is
// back.
void drop_edit_locked(zef_player& p) {
    if (p.edit && p.edit.get() == p.in_hand) {
        p.dropped = std::move(p.edit);
    } else {
        p.edit.reset();
    }
}

}  // namespace

extern "C" {

zef_player* zef_player_open(zef_song* song) {
    if (song == nullptr) return nullptr;
    try {
        auto* p = new zef_player(song);
        const size_t channels = static_cast<size_t>(zef_song_channels(song));
        p->muted.assign(channels, 0);
        p->soloed.assign(channels, 0);
        for (size_t c = 0; c < channels; ++c) {
            p->muted[c] = zef_song_muted(song, static_cast<int>(c)) == 1 ? 1 : 0;
        }
        publish(*p);
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void zef_player_close(zef_player* player) {
    if (player == nullptr) return;
    {
        std::unique_lock<std::mutex> hold(player->lock);
        player->idle.wait(hold, [&] { return player->in_hand == nullptr; });
    }
    zef_song_close(player->song);
    delete player;
}

zef_song* zef_player_song(zef_player* player) { return player == nullptr ? nullptr : player->song; }

int zef_player_set_end(zef_player* player, int end_row) {
    if (player == nullptr || end_row < -1) return -1;
    player->end_row = end_row;
    player->ended = false;
    return 0;
}

int zef_player_set_loop(zef_player* player, int on, int first_row, int end_row, long long passes) {
    if (player == nullptr || first_row < 0 || end_row < -1 || passes < 0) return -1;
    player->loop = on != 0;
    player->loop_first = first_row;
    player->loop_end = end_row;
    player->passes_wanted = passes;
    player->ended = false;
    return 0;
}

int zef_player_loop(const zef_player* player, int* first_row, int* end_row) {
    if (player == nullptr) return -1;
    int first = 0;
    int end = 0;
    loop_rows(*player, first, end);
    if (first_row != nullptr) *first_row = first;
    if (end_row != nullptr) *end_row = end;
    return player->loop ? 1 : 0;
}

long long zef_player_passes(const zef_player* player) { return player == nullptr ? -1 : player->passes; }

size_t zef_player_render_s16(zef_player* player, int16_t* interleaved, size_t frames) {
    if (player == nullptr || interleaved == nullptr) return 0;
    try {
        return render(*player, interleaved, frames, zef_song_render_s16);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

size_t zef_player_render_f32(zef_player* player, float* interleaved, size_t frames) {
    if (player == nullptr || interleaved == nullptr) return 0;
    try {
        return render(*player, interleaved, frames, zef_song_render_f32);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int zef_player_seek_row(zef_player* player, int row) {
    if (player == nullptr) return -1;
    // The C interface reports what it could not do (memory, threads) with -1.
    if (zef_song_seek_row(player->song, std::clamp(row, 0, zef_song_rows(player->song))) != 0) return -1;
    player->ended = false;
    std::lock_guard<std::mutex> hold(player->lock);
    not_ready_locked(*player);
    publish_locked(*player);
    return 0;
}

int zef_player_set_muted(zef_player* player, int channel, int muted) {
    if (player == nullptr || zef_song_set_muted(player->song, channel, muted) != 0) return -1;
    std::lock_guard<std::mutex> hold(player->lock);
    player->muted[static_cast<size_t>(channel)] = muted != 0 ? 1 : 0;
    ++player->mutes_version;
    return 0;
}

int zef_player_set_soloed(zef_player* player, int channel, int soloed) {
    if (player == nullptr || zef_song_set_soloed(player->song, channel, soloed) != 0) return -1;
    std::lock_guard<std::mutex> hold(player->lock);
    player->soloed[static_cast<size_t>(channel)] = soloed != 0 ? 1 : 0;
    ++player->mutes_version;
    return 0;
}

int zef_player_muted(const zef_player* player, int channel) {
    if (player == nullptr) return -1;
    std::lock_guard<std::mutex> hold(player->lock);
    if (channel < 0 || static_cast<size_t>(channel) >= player->muted.size()) return -1;
    return player->muted[static_cast<size_t>(channel)];
}

int zef_player_soloed(const zef_player* player, int channel) {
    if (player == nullptr) return -1;
    std::lock_guard<std::mutex> hold(player->lock);
    if (channel < 0 || static_cast<size_t>(channel) >= player->soloed.size()) return -1;
    return player->soloed[static_cast<size_t>(channel)];
}

int zef_player_set_paused(zef_player* player, int paused) {
    if (player == nullptr) return -1;
    std::lock_guard<std::mutex> hold(player->lock);
    if (player->paused != (paused != 0)) not_ready_locked(*player);
    player->paused = paused != 0;
    sync_live(*player, player->paused);
    publish_locked(*player);
    return 0;
}

int zef_player_set_live(zef_player* player, int on) {
    if (player == nullptr) return -1;
    player->live = on != 0;
    std::lock_guard<std::mutex> hold(player->lock);
    sync_live(*player, player->paused);
    return 0;
}

int zef_player_live(const zef_player* player) { return player == nullptr ? -1 : player->live ? 1 : 0; }

int zef_player_note(zef_player* player, int channel, int key, int velocity, int on) {
    return zef_player_note_for(player, channel, key, on != 0 ? velocity : 0, 0);
}

int zef_player_note_for(zef_player* player, int channel, int key, int velocity, long long frames) {
    const int on = velocity > 0 ? 1 : 0;
    if (player == nullptr || frames < 0 || frames > 0xffffffffLL || channel < 0 || channel > 32767 || key < 0 ||
        key > 127 || velocity > 127) {
        return -1;
    }
    const LiveNote note{static_cast<int16_t>(channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity),
                        static_cast<uint8_t>(on), static_cast<uint32_t>(frames)};
    return player->notes.push(note) ? 0 : -1;
}

long long zef_player_notes_played(const zef_player* player, long long* last_frame) {
    if (player == nullptr) return -1;
    if (last_frame != nullptr) *last_frame = player->note_frame;
    return player->notes_played;
}

int zef_player_replace(zef_player* player, const void* data, size_t size, char* error, size_t error_size) {
    if (player == nullptr) return -1;
    try {
        const int rows = zef_song_replace_rows(player->song, data, size, error, error_size);
        if (rows < 0) return -1;
        auto e = std::make_unique<Edit>();
        e->song = zef_song_successor(player->song, data, size, error, error_size);
        if (e->song == nullptr) return -1;
        if (zef_song_rows(e->song) == 0) {
            write_error(error, error_size, "the song has no rows");
            return -1;
        }
        std::unique_lock<std::mutex> hold(player->lock);
        drop_edit_locked(*player);
        if (rows <= QUICK_ROWS && !player->paused) {
            // Ready at once: at the next row start, which the replace's
            // count covers (the live state is kept there when the edit lies
            // ahead of it).
            const Place here = player->position;
            const int row = here.offset == 0 ? here.row : here.row + 1;
            hold.unlock();
            zef_song_seek_row(e->song, std::min(row, zef_song_rows(e->song)));
            e->steps = 1;
            e->ready = true;
            e->at = {row, 0};
            hold.lock();
            player->edit = std::move(e);
            return 0;
        }
        player->edit = std::move(e);
        return 1;
    } catch (const std::bad_alloc&) {
        write_error(error, error_size, "out of memory");
        return -1;
    }
}

int zef_player_prepare(zef_player* player, int rows) {
    if (player == nullptr) return 0;
    Edit* e = nullptr;
    Place position;
    int position_rows = 0;
    bool paused = false;
    {
        std::lock_guard<std::mutex> hold(player->lock);
        if (!player->edit || player->edit->ready || player->in_hand != nullptr) return 0;
        e = player->edit.get();
        if (check_ready(*player, *e)) return 0;
        if (e->mutes_seen != player->mutes_version) {
            apply_mutes(*player, e->song);
            e->mutes_seen = player->mutes_version;
        }
        player->in_hand = e;
        position = player->position;
        position_rows = player->position_rows;
        paused = player->paused;
    }
    try {
        step(*player, *e, position, position_rows, paused, rows);
    } catch (const std::bad_alloc&) {
        // Left where it is: the next step tries again.
    }
    std::lock_guard<std::mutex> hold(player->lock);
    player->in_hand = nullptr;
    player->dropped.reset();
    player->idle.notify_all();
    return player->edit && !player->edit->ready ? 1 : 0;
}

int zef_player_take_over(zef_player* player) { return player != nullptr && take_over(*player) ? 1 : 0; }

int zef_player_finish(zef_player* player) {
    if (player == nullptr) return 0;
    std::unique_ptr<Edit> e;
    {
        std::unique_lock<std::mutex> hold(player->lock);
        player->idle.wait(hold, [&] { return player->in_hand == nullptr; });
        if (!player->edit) return 0;
        e = std::move(player->edit);
        apply_mutes(*player, e->song);
    }
    try {
        go_to(*player, e->song, place_of(player->song));
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> hold(player->lock);
        if (!player->edit) player->edit = std::move(e);
        return 0;
    }
    switch_to(*player, std::move(e));
    return 1;
}

int zef_player_preparing(const zef_player* player) {
    if (player == nullptr) return 0;
    std::lock_guard<std::mutex> hold(player->lock);
    return player->edit ? 1 : 0;
}

int zef_player_swaps(const zef_player* player) { return player == nullptr ? -1 : player->swaps; }
int zef_player_swap_row(const zef_player* player) { return player == nullptr ? -1 : player->swap_row; }

int zef_player_catch_up(const zef_player* player, int* from_row, int* steps) {
    if (player == nullptr) return -1;
    if (from_row != nullptr) *from_row = player->swap_from;
    if (steps != nullptr) *steps = player->swap_steps;
    return 0;
}

}  // extern "C"
