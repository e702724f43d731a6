// A song to play: renders any number of frames at a time, seeks to a row,
// mutes and solos channels, and takes an edited module in the middle of the
// song. Snapshots of the song's state kept along the song make seeking and
// swapping cheap: they start from the nearest one instead of row 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/module_changes.h"
#include "api/snapshot_cache.h"
#include "api/state_marks.h"
#include "dsp/units.h"
#include "song/song.h"
#include "song/state_digest.h"

namespace zef {

class Session {
public:
    // Validates and loads a module image (copied). Null and `error` filled
    // for an invalid one.
    static std::unique_ptr<Session> open(std::span<const uint8_t> image, LoadError& error);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(Session&&) noexcept;

    int channels() const { return song_->layout().channel_count; }
    int32_t rows() const { return song_->state().song_rows > 0 ? song_->state().song_rows : 0; }
    uint64_t frames() const { return song_->layout().total_frames; }
    const ModuleLayout& layout() const { return song_->layout(); }

    // The next frames of the song, interleaved stereo: as `zef render
    // --format f32` (mix x master volume / 254) or as the standalone
    // program's 16-bit samples. Fewer than asked only at the end.
    size_t render_f32(float* interleaved, size_t frames);
    size_t render_s16(int16_t* interleaved, size_t frames);

    // The row of the next frame (rows() at the end), and the frame.
    int32_t row() const;
    uint64_t frame() const { return frame_; }

    // The next render starts at the start of `row`, every device in the
    // state it has there with the present mutes. False for a row outside
    // 0 .. rows().
    bool seek_row(int32_t row);

    // As `zef render --mute` / `--solo` from the next row that renders: a
    // muted channel renders but sends nothing on; while any channel is
    // soloed every generator that is not soloed is muted. False for a
    // channel outside the module.
    bool set_muted(int channel, bool muted);
    bool set_soloed(int channel, bool soloed);
    bool muted(int channel) const;   // as set
    bool soloed(int channel) const;
    bool heard_muted(int channel) const;  // what the mix does now

    // Live notes. With live on, the state at the start of each row is kept,
    // so that a note played inside a row is heard from the next frame: the
    // row is mixed again up to there, and from the note on a block of
    // LIVE_BLOCK frames at a time. live_note plays
    // MIDI key `key` (0 to 127; velocity 1 to 127, or 0 with `on` false for
    // a release) on a generator channel from the next frame: a drum its hit
    // at the velocity's level, a synth the note, a release the note's
    // release. While the song plays the note becomes part of its state (no
    // snapshot is kept of it); while held it is undone on release. False
    // for a channel that plays no notes or a key outside 0 .. 127.
    static constexpr int LIVE_BLOCK = 128;
    void set_live(bool on);
    bool live() const { return live_; }
    const Device* device(int channel) const { return song_->device(channel); }
    bool live_note(int channel, int key, int velocity, bool on);
    // Held (paused with live notes): renders keep the clock at the present
    // frame and the position does not move; silence until a live note, then
    // the notes through the channels as the song has them here (the song's
    // own notes released). Releasing the hold puts the state back as it was
    // when held, so that the song goes on exactly as without the notes.
    void set_held(bool held);
    bool held() const { return held_; }

    // Worker threads for rendering; 1 renders on the caller's thread. The
    // output is the same for every count.
    void set_threads(int threads);
    int threads() const { return threads_; }

    // Switches to another module at the present frame: from here on the
    // output is the new song's, with every device in the state the new song
    // has here. Snapshots before the first row that differs are reused, so
    // an edit of pattern rows renders again only from there, and an edit
    // after the present row costs no rendering at all. False with `error`
    // filled for an invalid module (the old song plays on).
    bool replace(std::span<const uint8_t> image, LoadError& error);

    // The same in two steps, for a player that must not stall: successor
    // (on this session's thread; cheap) loads the new module with this
    // session's snapshots that hold for it, the live state among them when
    // the edit lies ahead of it. The successor is then independent: seek it
    // to a row a little ahead on another thread while this one plays on,
    // and switch to it when this one reaches that row.
    std::unique_ptr<Session> successor(std::span<const uint8_t> image, LoadError& error) const;
    // For a successor: the first row at which it differs from the session it
    // came from (rows() when it does not differ).
    int32_t first_changed() const { return first_changed_; }
    // For a successor: the row from which its state has been found equal to
    // that of the session it came from, so that it took that session's
    // later snapshots instead of rendering on to them; -1 until then (and
    // for an edit whose effect never dies away, such as a parameter that
    // no later row sets again, or a change of tempo).
    int32_t converged_row() const { return marks_.converged(); }

    // The highest absolute sample of each channel's buffer over the rows
    // rendered since the last call (for meters), and clears them. Channels
    // without a device read 0; channel 0 is the mix before master volume.
    void take_levels(std::vector<float>& peaks);

    // The rows that replace(image) would render again now, at most: 0 when
    // the edit comes after the rows played, up to the present row when the
    // channels or routes differ. Fewer when the new song's state meets this
    // one's again after the edited rows (which only rendering tells). A player switches at once when it is small and
    // prepares a successor on another thread when it is not. -1 with
    // `error` filled for an invalid module.
    int32_t replace_cost(std::span<const uint8_t> image, LoadError& error) const;

    // Snapshots are kept every snapshot_interval() rows within this memory,
    // and (from the same budget) every RECENT_STEP rows over the last rows
    // played, so that an edit just behind the play position renders again
    // only from there; and of the rows of the last two seeks, where a loop
    // starts again.
    static constexpr int32_t RECENT_STEP = SnapshotCache::RECENT_STEP;
    void set_snapshot_budget(size_t bytes) { cache_.set_budget(bytes, rows()); }
    int32_t snapshot_interval() const { return cache_.interval(); }
    size_t snapshot_bytes() const { return cache_.bytes(); }
    size_t snapshot_count() const { return cache_.count(); }
    size_t recent_snapshot_slots() const { return cache_.recent_slots(); }

    // A digest of the state (song/state_digest.h) is kept every MARK_STEP
    // rows as the song renders, so that a successor can tell where its state
    // becomes this song's again after the rows an edit changed: from there it
    // takes this song's later snapshots (and, in replace, the live state)
    // instead of rendering on. On by default; a successor inherits it. A
    // seek on more than one thread takes digests only at its snapshot rows,
    // and every 4 * MARK_STEP rows over the SEARCH_ROWS rows after an edit
    // where a successor looks for the meeting row: its walk saves a copy of
    // the whole state at each of them on the way.
    static constexpr int32_t MARK_STEP = StateMarks::MARK_STEP;
    static constexpr int32_t SEARCH_ROWS = 512;
    void set_state_marks(bool on) { marks_.set_on(on); }
    bool state_marks() const { return marks_.on(); }
    size_t state_mark_bytes() const { return marks_.bytes(); }

private:
    using Kept = KeptState;
    class LevelTap;
    class SkipCapture;
    explicit Session(std::unique_ptr<Song> song);
    void apply_mutes();
    std::vector<uint8_t> heard_mutes() const;
    // Lays the snapshot cache out for this song within `budget` bytes.
    void choose_interval(size_t budget);
    // Renders the next row into row_mix_ (the serial walk) and keeps a
    // snapshot first where one is due.
    bool next_row();
    // Renders whole rows up to `row` without output, keeping snapshots.
    void skip_to_row(int32_t row);
    // On several threads: one walk from the present row towards `row` that
    // saves the states to keep on its way; true when it stopped where the
    // state met the ancestor's.
    bool skip_in_one_walk(int32_t row, int32_t recent_from);
    // What skip_to_row does at each row it passes, for a state the walk
    // saved; false when the state met the ancestor's there.
    bool take_captured(std::shared_ptr<const SongSnapshot> state, int32_t recent_from);
    // The row and the state that keep_snapshot, keep_recent, pin_anchor and
    // mark_row look at: the live song's, or one that a walk saved.
    int32_t here() const { return captured_ ? captured_->state.row_counter : song_->state().row_counter; }
    std::shared_ptr<const SongSnapshot> state_here() const;
    void keep_snapshot();
    // Into the ring of recent snapshots, when the row is due for one.
    void keep_recent();
    const Kept* nearest_snapshot(int32_t row) const;
    // The digest at the start of the present row, when one is due there; true
    // when it meets the ancestor's there (the ancestor's states then hold).
    bool mark_row();
    void take_ancestor_states(int32_t row);
    void pin_anchor();
    // After the states met: on from the latest state at or before `row` that
    // the ancestor kept (or, in replace, has now).
    void jump_ahead(int32_t row);
    // Returns whether it started from a snapshot (not the live state).
    bool go_to(int32_t row);
    void keep(int32_t row, std::vector<uint8_t> mutes, std::shared_ptr<const SongSnapshot> state);
    template <class Convert>
    size_t render(size_t frames, Convert convert);

    std::unique_ptr<Song> song_;
    std::vector<uint8_t> muted_;
    std::vector<uint8_t> soloed_;
    int threads_ = 1;
    bool exact_ = true;  // the live state is the song's own with the present mutes
    SnapshotCache cache_;

    std::vector<float> row_mix_;  // the row being played
    int32_t row_frames_ = 0;
    int32_t row_offset_ = 0;      // frames of it already played
    uint8_t row_volume_ = units::UNITY_MASTER_VOLUME;
    uint64_t frame_ = 0;

    // Live notes (set_live, set_held).
    void mix_more();
    void end_held_sound();
    bool live_ = false;
    int32_t row_mixed_ = 0;       // frames of the row mixed so far
    bool held_ = false;
    bool held_sounding_ = false;  // a live note was played while held
    bool held_exact_ = true;      // exact_ when the hold began to sound
    SongSnapshot held_state_;     // the state when it did
    SongSnapshot row_start_;      // the state before the row being played
    int32_t row_start_row_ = -1;  // that row
    std::vector<float> held_mix_;
    std::vector<int16_t> live_keys_;  // by channel, PolySynth::MAX_NOTE_COLUMNS each: the key a column plays
    std::vector<uint8_t> live_next_;  // by channel: the column the next note tries first

    std::unique_ptr<LevelTap> levels_;
    std::shared_ptr<const SongSnapshot> captured_;  // see here()
    int32_t first_changed_ = 0;

    StateMarks marks_;
    std::vector<uint8_t> mark_mutes_;
    const Session* live_ancestor_ = nullptr;  // the session being replaced, in replace
    // For a successor: the row (at or before the first changed one, on a
    // RECENT_STEP) whose state it pins as it renders past it, so that another
    // edit there starts from it; its first seek pins nothing, so that the
    // pin of a loop's start stays.
    int32_t anchor_row_ = -1;
    bool pin_next_seek_ = true;
};

}  // namespace zef
