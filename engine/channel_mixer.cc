// The channel graph walk of one row.
#include "engine/channel_mixer.h"

#include <algorithm>

#include "dsp/vector_clones.h"

namespace zef {

namespace {

constexpr float ROUTE_STEP = 1.0f / 255.0f;  // 0.003921568859368563; 255 gives exactly 1.0

}  // namespace

ZEF_VECTOR_CLONES void add_scaled(const float* source, float* destination, float gain, int count) {
    const double g = gain;
    for (int i = 0; i < count; ++i) {
        destination[i] = static_cast<float>(static_cast<double>(source[i]) * g + static_cast<double>(destination[i]));
    }
}

ChannelMixer::ChannelMixer(std::vector<MixerChannel> channels, std::vector<uint8_t> order,
                           const std::vector<Route>& routes, int max_frames)
    : order_(std::move(order)),
      buffer_floats_(2 * static_cast<size_t>(max_frames)),
      buffers_(channels.size() * buffer_floats_, 0.0f),
      has_input_(channels.size(), 0) {
    channels_.resize(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) channels_[i].info = channels[i];
    for (const Route& route : routes) {
        const float gain = static_cast<float>(static_cast<double>(route.amount) * static_cast<double>(ROUTE_STEP));
        channels_[route.source].sends.push_back({route.destination, gain});
    }
}

bool ChannelMixer::is_active(int channel, int32_t row_counter) const {
    const MixerChannel& info = channels_[channel].info;
    return channel_active(info.activity, info.first_row, info.last_row, row_counter, has_input_[channel] != 0);
}

void ChannelMixer::mix_row(float* output, int frames, int32_t row_counter) {
    const int count = 2 * frames;
    for (size_t c = 0; c < channels_.size(); ++c) {
        std::fill_n(buffer(static_cast<int>(c)), count, 0.0f);
    }
    std::fill(has_input_.begin(), has_input_.end(), 0);

    const int walked = visited_positions(order_);
    for (int position = 0; position < walked; ++position) {
        const int ch = order_[position];
        if (!is_active(ch, row_counter)) continue;
        Channel& channel = channels_[ch];
        if (channel.info.device == nullptr) continue;
        float* own = buffer(ch);
        const int result = channel.info.device->render(own, frames, LEVEL);
        if (tap_ != nullptr) tap_->channel_rendered(ch, own, frames);
        if (result == 0 || channel.muted) continue;
        for (const Send& send : channel.sends) {
            add_scaled(own, buffer(send.destination), send.gain, count);
            has_input_[send.destination] = 1;
        }
    }
    std::copy_n(buffer(0), count, output);
}

}  // namespace zef
