// The channel graph walk of one row.
#include "engine/channel_mixer.h"

#include <algorithm>

#include "dsp/units.h"
#include "dsp/vector_clones.h"

namespace zef {

ZEF_VECTOR_CLONES void add_scaled(const float* source, float* destination, float gain, int count) {
    const double g = gain;
    for (int i = 0; i < count; ++i) {
        destination[i] = static_cast<float>(static_cast<double>(source[i]) * g + static_cast<double>(destination[i]));
    }
}

namespace {

// add_scaled onto zeros: destination = source * gain + 0 (which turns -0
// into +0).
ZEF_VECTOR_CLONES void scale_onto_zeros(const float* source, float* destination, float gain, int count) {
    const double g = gain;
    for (int i = 0; i < count; ++i) destination[i] = static_cast<float>(static_cast<double>(source[i]) * g + 0.0);
}

}  // namespace

void sum_scaled(const ScaledSource* sources, int n, float* destination, int count, bool onto) {
    if (n == 0) {
        if (!onto) std::fill_n(destination, count, 0.0f);
        return;
    }
    // Block by block, so that the block being summed stays in the first
    // level of cache while every source is added to it.
    constexpr int BLOCK = 1024;
    for (int start = 0; start < count; start += BLOCK) {
        const int m = std::min(BLOCK, count - start);
        float* sum = destination + start;
        int k = 0;
        if (!onto) {
            scale_onto_zeros(sources[0].source + start, sum, sources[0].gain, m);
            k = 1;
        }
        for (; k < n; ++k) add_scaled(sources[k].source + start, sum, sources[k].gain, m);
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
        // 255 gives exactly 1.0.
        const float gain = static_cast<float>(static_cast<double>(route.amount) * units::BYTE_STEP_F32);
        channels_[route.source].sends.push_back({route.destination, gain});
    }
    plan_pulls();
}

// Each channel, once it is its turn, sums what the channels before it send
// it, in the order in which pushing the sends would have added them (senders
// in processing order, each one's routes in route-table order), onto zeros:
// the same sums, without clearing every buffer and going over a receiving
// buffer once per send. Only where every send that is heard reaches a
// channel after its sender, that is when each channel is visited at most
// once, none sends into itself (which adds to its buffer before its later
// routes send it on) and channel 0, whose buffer is the output, renders
// nothing.
void ChannelMixer::plan_pulls() {
    const int n = channel_count();
    std::vector<int> position(static_cast<size_t>(n), -1);
    const int walked = visited_positions(order_);
    for (int p = 0; p < walked; ++p) {
        const int ch = order_[p];
        if (position[ch] >= 0) return;
        position[ch] = p;
    }
    if (position[0] >= 0 && channels_[0].info.device != nullptr) return;
    size_t most = 0;
    for (int p = 0; p < walked; ++p) {
        const int sender = order_[p];
        if (channels_[sender].info.device == nullptr) continue;
        for (const Send& send : channels_[sender].sends) {
            if (send.destination == sender) return;
        }
    }
    for (int p = 0; p < walked; ++p) {
        const int sender = order_[p];
        if (channels_[sender].info.device == nullptr) continue;
        for (const Send& send : channels_[sender].sends) {
            const int d = send.destination;
            const bool later = position[d] > p && channels_[d].info.device != nullptr;
            if (d != 0 && !later) continue;  // never heard
            std::vector<Input>& inputs = d == 0 ? output_inputs_ : channels_[d].inputs;
            inputs.push_back({sender, send.gain});
            most = std::max(most, inputs.size());
        }
    }
    pull_sources_.resize(most);
    rendered_.assign(static_cast<size_t>(n), 0);
    pulls_ = true;
}

// The inputs' sends that arrive in this row into `destination`; whether any
// did (a send of amount 0 included).
bool ChannelMixer::pull(const std::vector<Input>& inputs, float* destination, int count) {
    int n = 0;
    for (const Input& input : inputs) {
        if (rendered_[input.sender] == 0 || channels_[input.sender].muted) continue;
        pull_sources_[n++] = {buffer(input.sender), input.gain};
    }
    sum_scaled(pull_sources_.data(), n, destination, count, false);
    return n > 0;
}

void ChannelMixer::mix_row_pulling(float* output, int frames, int32_t row_counter) {
    const int count = 2 * frames;
    const int walked = visited_positions(order_);
    for (int position = 0; position < walked; ++position) {
        const int ch = order_[position];
        Channel& channel = channels_[ch];
        if (channel.info.device == nullptr) continue;
        rendered_[ch] = 0;
        float* own = buffer(ch);
        const bool has_input = pull(channel.inputs, own, count);
        if (!channel.live && !channel_active(channel.info.activity, channel.info.first_row, channel.info.last_row,
                                             row_counter, has_input)) {
            continue;
        }
        const int result = channel.info.device->render(own, frames, LEVEL);
        if (tap_ != nullptr) tap_->channel_rendered(ch, own, frames);
        rendered_[ch] = result != 0 ? 1 : 0;
    }
    pull(output_inputs_, output, count);
}

bool ChannelMixer::is_active(int channel, int32_t row_counter) const {
    const MixerChannel& info = channels_[channel].info;
    if (channels_[channel].live) return true;
    return channel_active(info.activity, info.first_row, info.last_row, row_counter, has_input_[channel] != 0);
}

void ChannelMixer::mix_row(float* output, int frames, int32_t row_counter) {
    if (pulls_) {
        mix_row_pulling(output, frames, row_counter);
        return;
    }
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
