// Visits and heard sends of the processing order.
#include "engine/graph_rules.h"

namespace zef {

// Lists a channel's visited positions and decides from them whether a send can reach the output or
// a later render.
std::vector<int> visits(std::span<const uint8_t> order, int channel) {
    std::vector<int> positions;
    const int visited = visited_positions(order);
    for (int p = 0; p < visited; ++p) {
        if (order[p] == channel) positions.push_back(p);
    }
    return positions;
}

bool send_is_heard(std::span<const uint8_t> order, int source, bool source_has_device, int destination) {
    const std::vector<int> from = visits(order, source);
    if (from.empty() || !source_has_device) return false;
    if (destination == 0) return true;
    const std::vector<int> into = visits(order, destination);
    // Repeats count: in order 1, 2, 1, 0, a send from 2 (position 1) to 1 (last at 2) is heard.
    return !into.empty() && into.back() > from.front();
}

}  // namespace zef
