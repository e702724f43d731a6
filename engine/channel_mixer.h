// Renders one row through every channel in processing order and along the
// sends into the master channel.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/device.h"
#include "engine/graph_rules.h"
#include "engine/route.h"

namespace zef {

// Sees each channel's buffer right after its device rendered, before any
// send is added from it (for stems). Called on the mixing thread.
class MixTap {
public:
    virtual ~MixTap() = default;
    virtual void channel_rendered(int channel, const float* buffer, int frames) = 0;
};

struct MixerChannel {
    Activity activity = Activity::ON_INPUT;
    int32_t first_row = 0;  // generator window, both ends inclusive
    int32_t last_row = 0;
    Device* device = nullptr;  // owned by the song; none for some types
};

struct ScaledSource {
    const float* source;
    float gain;
};

class ChannelMixer {
public:
    // Buffers hold rows of up to `max_frames` frames (the longest row of the
    // song; at most 88,200).
    ChannelMixer(std::vector<MixerChannel> channels, std::vector<uint8_t> order, const std::vector<Route>& routes,
                 int max_frames = 88200);

    // Clears the buffers, walks the processing order (never its last entry),
    // renders each active channel and applies its sends, then copies the
    // master channel (channel 0) to `output`: 2 * frames floats.
    void mix_row(float* output, int frames, int32_t row_counter);

    // A muted channel still renders, but sends nothing on.
    void set_muted(int channel, bool muted) { channels_[channel].muted = muted; }
    // A channel playing live notes renders at every row, inside its window
    // or not.
    void set_live(int channel, bool live) { channels_[channel].live = live; }
    void clear_live() {
        for (Channel& c : channels_) c.live = false;
    }
    void set_tap(MixTap* tap) { tap_ = tap; }

    int channel_count() const { return static_cast<int>(channels_.size()); }
    const float* buffer(int channel) const { return buffers_.data() + channel_offset(channel); }

    struct Send {
        int destination;
        float gain;
    };
    // What a walk on other threads needs to follow this one exactly.
    const std::vector<uint8_t>& order() const { return order_; }
    const MixerChannel& channel(int ch) const { return channels_[ch].info; }
    bool muted(int ch) const { return channels_[ch].muted; }
    const std::vector<Send>& sends(int ch) const { return channels_[ch].sends; }
    bool has_tap() const { return tap_ != nullptr; }
    // Whether rows take the walk in which each channel pulls its sends
    // (plan_pulls) rather than the one in which senders push them.
    bool pulls() const { return pulls_; }

private:
    struct Input {
        int sender;
        float gain;
    };
    struct Channel {
        MixerChannel info;
        bool muted = false;
        bool live = false;
        std::vector<Send> sends;  // this channel's routes, in route-table order
        std::vector<Input> inputs;  // the sends it pulls, in the order of adds
    };

    size_t channel_offset(int channel) const { return static_cast<size_t>(channel) * buffer_floats_; }
    float* buffer(int channel) { return buffers_.data() + channel_offset(channel); }
    bool is_active(int channel, int32_t row_counter) const;
    void plan_pulls();
    bool pull(const std::vector<Input>& inputs, float* destination, int count);
    void mix_row_pulling(float* output, int frames, int32_t row_counter);

    std::vector<Channel> channels_;
    std::vector<uint8_t> order_;
    size_t buffer_floats_;
    std::vector<float> buffers_;
    std::vector<int32_t> has_input_;
    MixTap* tap_ = nullptr;
    // The walk that pulls each channel's sends when its turn comes, for
    // graphs in which that gives the same sums (plan_pulls).
    bool pulls_ = false;
    std::vector<Input> output_inputs_;
    std::vector<ScaledSource> pull_sources_;
    std::vector<uint8_t> rendered_;  // with a result other than 0 in this row
};

// destination = source * gain + destination for `count` floats, in double.
void add_scaled(const float* source, float* destination, float gain, int count);

// add_scaled of each of the n sources in turn onto `destination` (`onto`)
// or onto zeros, for `count` floats: the same roundings in one pass over the
// destination.
void sum_scaled(const ScaledSource* sources, int n, float* destination, int count, bool onto);

}  // namespace zef
