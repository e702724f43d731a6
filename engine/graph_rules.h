// The rules of the channel graph, shared by both walks, the module report
// and the song compiler: when a channel renders in a row, which positions of
// the processing order are visited, and whether a send can be heard.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zef {

// How a channel's device becomes active in a row.
enum class Activity : uint8_t {
    ON_INPUT,   // when a send reached it in this row
    IN_WINDOW,  // inside its generator window, and on input
    ALWAYS,     // every row (a delay whose echoes ring on)
};

// Whether a channel renders in the row whose advanced counter is
// `row_counter`: `first_row` .. `last_row` is its generator window, both ends
// inclusive, and `has_input` tells whether a send reached it in this row.
inline bool channel_active(Activity activity, int32_t first_row, int32_t last_row, int32_t row_counter,
                           bool has_input) {
    if (activity == Activity::IN_WINDOW && first_row <= row_counter && row_counter <= last_row) return true;
    if (activity == Activity::ALWAYS) return true;
    return has_input;
}

// The positions of the processing order that a row visits: every one but
// the last, whose channel never renders there.
inline int visited_positions(std::span<const uint8_t> order) {
    return order.empty() ? 0 : static_cast<int>(order.size()) - 1;
}

// The visited positions at which `channel` stands, in order.
std::vector<int> visits(std::span<const uint8_t> order, int channel);

// Whether a send from `source` into `destination` can be heard: the source
// renders (it has a device and a visited position), and the destination
// renders after the source's first visit, or is channel 0, whose buffer is
// the row's output whatever its place.
bool send_is_heard(std::span<const uint8_t> order, int source, bool source_has_device, int destination);

}  // namespace zef
