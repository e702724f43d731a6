// The running song: its state, its devices and the mixer, built from one
// validated module image.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/tables.h"
#include "dsp/units.h"
#include "engine/channel_mixer.h"
#include "engine/device.h"
#include "format/master_clock.h"
#include "format/module_layout.h"

namespace zef {

struct SongState {
    uint8_t bpm = 0;
    uint8_t rows_per_beat = 0;
    int32_t frames_per_row = 0;  // 2646000 / (bpm * rows_per_beat)
    int32_t song_rows = 0;
    uint8_t master_volume = units::UNITY_MASTER_VOLUME;
    int32_t row_counter = 0;
};

// Everything a song's render moves on, at the start of one row: the clock,
// the noise cursor and a saved state of every device. Restoring it into the
// same song (or into one whose patterns differ only from that row on) makes
// the next row render exactly as it did when the snapshot was taken.
struct SongSnapshot {
    SongState state;
    uint32_t noise_cursor = 0;
    std::vector<std::unique_ptr<Device>> devices;  // by channel; null where there is none
    // Bytes held, roughly (delay lines dominate).
    size_t bytes = 0;
};

class Song {
public:
    // Validates `image` and builds the song from a copy of it. Returns null
    // and fills `error` for an invalid image.
    static std::unique_ptr<Song> load(std::span<const uint8_t> image, LoadError& error);

    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    // Starts the next row: every device ticks, the master track row applies,
    // the row counter advances. Returns the row's frame count.
    int32_t begin_row();
    // begin_row without the ticks: the master track row and the counter.
    // For walks that tick each device just before it renders.
    int32_t advance_clock();
    // Renders the row that begin_row started into `output` (2 * frames floats).
    void mix_row(float* output, int32_t frames) { mixer_.mix_row(output, frames, state_.row_counter); }

    // The state at the start of the next row.
    SongSnapshot snapshot() const;
    // snapshot() into one taken before from this song (or one with the
    // same channels), reusing its memory: nothing is allocated when the
    // devices' states keep their sizes.
    void snapshot_into(SongSnapshot& saved) const;
    // Goes back (or forward) to `snapshot`, taken from this song or from one
    // with the same channels (same_graph): only the pattern rows may differ.
    void restore(const SongSnapshot& snapshot);
    // The same from another song's present state (one with the same
    // channels), without a snapshot in between.
    void restore_from(const Song& other);

    // A muted channel still renders (shared state such as the drums' noise
    // stays as in the full mix), but sends nothing on.
    void set_muted(int channel, bool muted) { mixer_.set_muted(channel, muted); }
    bool muted(int channel) const { return mixer_.muted(channel); }
    // Sees each channel's buffer right after it rendered; a song with a tap
    // renders on one thread.
    void set_tap(MixTap* tap) { mixer_.set_tap(tap); }

    const SongState& state() const { return state_; }
    const ModuleLayout& layout() const { return layout_; }
    ChannelMixer& mixer() { return mixer_; }
    bool has_device(int channel) const { return devices_[channel] != nullptr; }
    Device* device(int channel) const { return devices_[channel].get(); }
    NoiseSource& noise() { return noise_; }
    uint32_t noise_cursor() const { return noise_.cursor(); }
    // The longest row that the song's tempo changes give.
    int32_t longest_row() const { return longest_row_; }

private:
    Song(std::vector<uint8_t> image, ModuleLayout layout);
    static std::vector<MixerChannel> mixer_channels(const ModuleLayout& layout,
                                                    const std::vector<std::unique_ptr<Device>>& devices);
    std::vector<std::unique_ptr<Device>> build_devices();

    std::vector<uint8_t> image_;  // the layout points into it
    ModuleLayout layout_;
    int32_t longest_row_;
    MasterClock clock_;  // the master track applied up to state_.row_counter
    SongState state_;
    NoiseSource noise_;
    std::vector<std::unique_ptr<Device>> devices_;  // by channel; null for the master track
    ChannelMixer mixer_;
};

}  // namespace zef
