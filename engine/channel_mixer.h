// Renders one row through every channel in processing order and along the
// sends into the master channel.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/device.h"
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
    uint8_t type = 0;
    int32_t first_row = 0;  // generator window, both ends inclusive
    int32_t last_row = 0;
    Device* device = nullptr;  // owned by the song; none for some types
};

class ChannelMixer {
public:
    ChannelMixer(std::vector<MixerChannel> channels, std::vector<uint8_t> order, const std::vector<Route>& routes);

    // Clears the buffers, walks the processing order (never its last entry),
    // renders each active channel and applies its sends, then copies the
    // master channel (channel 0) to `output`: 2 * frames floats.
    void mix_row(float* output, int frames, int32_t row_counter);

    // A muted channel still renders, but sends nothing on.
    void set_muted(int channel, bool muted) { channels_[channel].muted = muted; }
    void set_tap(MixTap* tap) { tap_ = tap; }

    int channel_count() const { return static_cast<int>(channels_.size()); }
    const float* buffer(int channel) const { return buffers_.data() + channel_offset(channel); }

private:
    struct Send {
        int destination;
        float gain;
    };
    struct Channel {
        MixerChannel info;
        bool muted = false;
        std::vector<Send> sends;  // this channel's routes, in route-table order
    };

    static size_t channel_offset(int channel) { return static_cast<size_t>(channel) * BUFFER_FLOATS; }
    float* buffer(int channel) { return buffers_.data() + channel_offset(channel); }
    bool is_active(int channel, int32_t row_counter) const;

    static constexpr size_t BUFFER_FLOATS = 2 * 88200;

    std::vector<Channel> channels_;
    std::vector<uint8_t> order_;
    std::vector<float> buffers_;
    std::vector<int32_t> has_input_;
    MixTap* tap_ = nullptr;
};

// destination = source * gain + destination for `count` floats, in double.
void add_scaled(const float* source, float* destination, float gain, int count);

}  // namespace zef
