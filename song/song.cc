// Building the song from a validated image, and the per-row clock.
#include "song/song.h"

#include <algorithm>

#include "song/device_factory.h"
#include "format/module_format.h"

namespace zef {

// Turns a module image into a running song and moves it on row by row. load copies and parses the
// image, and the constructor then derives the clock, the devices and the mixer from the layout.
// Each row starts with begin_row, or with advance_clock when the caller ticks the devices itself,
// and is mixed after that. Snapshots carry the state, the noise cursor and the devices, while the
// clock is rebuilt on restore by replaying the master track.
std::unique_ptr<Song> Song::load(std::span<const uint8_t> image, LoadError& error) {
    std::vector<uint8_t> copy(image.begin(), image.end());
    ModuleLayout layout;
    if (!parse_module(copy, layout, error)) return nullptr;
    // The layout points into the copy's buffer. Moving a vector hands that buffer over, so the
    // pointers stay valid in the song.
    return std::unique_ptr<Song>(new Song(std::move(copy), std::move(layout)));
}

namespace {

// Walks the master track over the song's rows as begin_row will.
int32_t longest_row_of(const ModuleLayout& layout) {
    MasterClock clock(layout, std::max<int64_t>(layout.song_rows, 0));
    // The tempo before the first advance counts too, so a master track without rows still gives a
    // length.
    int32_t longest = clock.frames_per_row();
    while (clock.row() < clock.master_rows()) {
        clock.advance(layout);
        longest = std::max(longest, clock.frames_per_row());
    }
    return longest;
}

}  // namespace

// The members initialise in the order of their declaration, and the list depends on it: the clock
// reads layout_, the devices keep the address of noise_, and the mixer takes raw pointers out of
// devices_.
Song::Song(std::vector<uint8_t> image, ModuleLayout layout)
    : image_(std::move(image)),
      layout_(std::move(layout)),
      longest_row_(longest_row_of(layout_)),
      clock_(layout_),
      noise_(shared_dsp_tables().noise),
      devices_(build_devices()),
      mixer_(mixer_channels(layout_, devices_), layout_.order, layout_.routes, longest_row_) {
    state_.bpm = static_cast<uint8_t>(clock_.bpm());
    state_.rows_per_beat = static_cast<uint8_t>(clock_.rows_per_beat());
    state_.frames_per_row = clock_.frames_per_row();
    state_.song_rows = layout_.song_rows;
}

std::vector<std::unique_ptr<Device>> Song::build_devices() {
    DeviceContext context;
    context.tables = &shared_dsp_tables();
    context.noise = &noise_;
    std::vector<std::unique_ptr<Device>> devices(layout_.channels.size());
    for (size_t i = 0; i < layout_.channels.size(); ++i) {
        const ChannelBlock& block = layout_.channels[i];
        // The slot stays null, so a device's index is still its channel number.
        if (!zef::has_device(block.type)) continue;
        devices[i] = create_device(block.type, block.row_count, block.pattern, block.voices, context);
    }
    return devices;
}

std::vector<MixerChannel> Song::mixer_channels(const ModuleLayout& layout,
                                               const std::vector<std::unique_ptr<Device>>& devices) {
    std::vector<MixerChannel> channels(layout.channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        channels[i].activity = channel_activity(layout.channels[i].type);
        channels[i].first_row = layout.channels[i].first_row;
        channels[i].last_row = layout.channels[i].last_row;
        channels[i].device = devices[i].get();
    }
    return channels;
}

SongSnapshot Song::snapshot() const {
    SongSnapshot saved;
    saved.state = state_;
    saved.noise_cursor = noise_.cursor();
    saved.devices.resize(devices_.size());
    saved.bytes = sizeof(SongSnapshot);
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i] == nullptr) continue;
        saved.devices[i] = devices_[i]->save_state();
        saved.bytes += saved.devices[i]->state_bytes();
    }
    return saved;
}

void Song::snapshot_into(SongSnapshot& saved) const {
    // A snapshot with another number of channels cannot be reused, so a fresh one replaces it.
    if (saved.devices.size() != devices_.size()) {
        saved = snapshot();
        return;
    }
    saved.state = state_;
    saved.noise_cursor = noise_.cursor();
    saved.bytes = sizeof(SongSnapshot);
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i] == nullptr) {
            saved.devices[i].reset();
            continue;
        }
        // A saved state is a device of the same kind: restoring the live
        // device's state into it copies it there.
        if (saved.devices[i] == nullptr) saved.devices[i] = devices_[i]->save_state();
        else saved.devices[i]->restore_state(*devices_[i]);
        saved.bytes += saved.devices[i]->state_bytes();
    }
}

void Song::restore(const SongSnapshot& saved) {
    state_ = saved.state;
    state_.song_rows = layout_.song_rows;  // the length is this song's own
    // The clock at a row follows from this song's master track alone.
    clock_ = MasterClock(layout_);
    while (clock_.row() < state_.row_counter) clock_.advance(layout_);
    noise_.set_cursor(saved.noise_cursor);
    for (size_t i = 0; i < devices_.size() && i < saved.devices.size(); ++i) {
        // A device that is missing on either side is skipped and keeps its present state.
        if (devices_[i] != nullptr && saved.devices[i] != nullptr) devices_[i]->restore_state(*saved.devices[i]);
    }
}

void Song::restore_from(const Song& other) {
    state_ = other.state_;
    state_.song_rows = layout_.song_rows;
    clock_ = MasterClock(layout_);
    while (clock_.row() < state_.row_counter) clock_.advance(layout_);
    noise_.set_cursor(other.noise_.cursor());
    for (size_t i = 0; i < devices_.size() && i < other.devices_.size(); ++i) {
        if (devices_[i] != nullptr && other.devices_[i] != nullptr) devices_[i]->restore_state(*other.devices_[i]);
    }
}

int32_t Song::begin_row() {
    for (const std::unique_ptr<Device>& device : devices_) {
        if (device) device->tick();
    }
    return advance_clock();
}

int32_t Song::advance_clock() {
    clock_.advance(layout_);
    state_.master_volume = clock_.volume();
    state_.rows_per_beat = static_cast<uint8_t>(clock_.rows_per_beat());
    state_.bpm = static_cast<uint8_t>(clock_.bpm());
    // By the formula at the field, 125 bpm with 4 rows per beat gives 2646000 / 500 = 5292 frames.
    state_.frames_per_row = clock_.frames_per_row();
    // mix_row passes the counter on after this step, so the first row of a new song is mixed with
    // 1, not 0.
    ++state_.row_counter;
    return state_.frames_per_row;
}

}  // namespace zef
