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

#include "song/song.h"

namespace zef {

// The first song row at which two modules can sound different, for the
// purpose of reusing one's snapshots in the other: the rows before it are
// the same in both. 0 when the channels, their devices, the processing order
// or the routes differ; the song length of the shorter when nothing before
// it differs.
int32_t first_changed_row(const ModuleLayout& before, const ModuleLayout& after);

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

    // The highest absolute sample of each channel's buffer over the rows
    // rendered since the last call (for meters), and clears them. Channels
    // without a device read 0; channel 0 is the mix before master volume.
    void take_levels(std::vector<float>& peaks);

    // Snapshots are kept every snapshot_interval() rows within this memory.
    void set_snapshot_budget(size_t bytes);
    int32_t snapshot_interval() const { return interval_; }
    size_t snapshot_bytes() const;
    size_t snapshot_count() const { return snapshots_.size(); }

private:
    struct Kept {
        int32_t row;
        std::vector<uint8_t> mutes;  // the mutes the state was rendered with
        std::shared_ptr<const SongSnapshot> state;  // shared with successors; never changed
    };
    class LevelTap;

    explicit Session(std::unique_ptr<Song> song);
    void apply_mutes();
    std::vector<uint8_t> heard_mutes() const;
    void choose_interval();
    // Renders the next row into row_mix_ (the serial walk) and keeps a
    // snapshot first where one is due.
    bool next_row();
    // Renders whole rows up to `row` without output, keeping snapshots.
    void skip_to_row(int32_t row);
    void keep_snapshot();
    const Kept* nearest_snapshot(int32_t row) const;
    void go_to(int32_t row);
    void keep(int32_t row, std::vector<uint8_t> mutes, std::shared_ptr<const SongSnapshot> state);
    template <class Convert>
    size_t render(size_t frames, Convert convert);

    std::unique_ptr<Song> song_;
    std::vector<uint8_t> muted_;
    std::vector<uint8_t> soloed_;
    int threads_ = 1;
    bool exact_ = true;  // the live state is the song's own with the present mutes
    size_t budget_ = 64u << 20;
    int32_t interval_ = 64;
    std::vector<Kept> snapshots_;  // by row

    std::vector<float> row_mix_;  // the row being played
    int32_t row_frames_ = 0;
    int32_t row_offset_ = 0;      // frames of it already played
    uint8_t row_volume_ = 254;
    uint64_t frame_ = 0;

    std::unique_ptr<LevelTap> levels_;
    int32_t first_changed_ = 0;
};

}  // namespace zef
