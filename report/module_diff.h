// What differs between two validated modules, in the song language's words:
// the header, the channels, the order, the routes, the master track, and the
// pattern cells of each channel grouped into row ranges.
#pragma once

#include <string>
#include <vector>

#include "format/module_layout.h"

namespace zef {

// One change, as `zef diff` prints it and as its JSON holds it.
struct SongChange {
    std::string what;     // "bpm", "channel", "route", "order", "master", "cells", "moved"
    int channel = -1;     // the channel it is in, or -1
    int first_row = -1;   // the rows it spans, [first_row, end_row); -1 when not about rows
    int end_row = -1;
    int cells = 0;        // pattern cells that differ in those rows
    int to_row = -1;      // for "moved": where the rows went
    std::string text;     // one line, without the channel's name
};

struct SongDiff {
    std::vector<SongChange> changes;
    bool same_bytes = false;
};

// The differences between `a` and `b`. `names_a` and `names_b` name the
// channels by index (a source's names; empty or short lists fall back to the
// channel's kind and number).
SongDiff diff_modules(const ModuleLayout& a, const ModuleLayout& b, const std::vector<std::string>& names_a,
                      const std::vector<std::string>& names_b);

// The name a change shows for channel `channel`: the source's name, else
// "poly7", as the decompiler names channels.
std::string channel_label(const ModuleLayout& layout, const std::vector<std::string>& names, int channel);

}  // namespace zef
