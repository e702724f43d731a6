// Descriptions of a validated module for people and scripts: the text and
// JSON of `zef info` and the Graphviz DOT of `zef graph`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/module_layout.h"

namespace zef {

// "03:49.116": minutes, seconds and milliseconds (rounded) of a frame count.
std::string format_duration(uint64_t frames);

// The report of `zef info`; `name` is the file name shown in it.
std::string info_text(const ModuleLayout& layout, const std::string& name);
std::string info_json(const ModuleLayout& layout, const std::string& name);

// The channel graph as a DOT digraph: a node per channel, an edge per route.
// A channel with a name in `channel_names` (a song source's) shows it before
// its device type.
std::string graph_dot(const ModuleLayout& layout, const std::string& name,
                      const std::vector<std::string>& channel_names = {});

// Whether a send from `source` can be heard in `destination`: the source
// renders (it has a device and a place in the order before the last), and
// the destination renders after it, or is channel 0, which is copied out at
// the end of the row whatever its place.
bool route_is_heard(const ModuleLayout& layout, int source, int destination);

// "step 11" for a channel that renders at position 10 of the order (steps
// count from 1, "step 3,7" for a channel listed twice), "mix output" added
// for channel 0, and "not rendered" for a channel that only stands last (or
// not at all) in the order.
std::string order_steps(const ModuleLayout& layout, int channel);

}  // namespace zef
