// Where the bytes of a module go: its parts with their offsets and sizes,
// and hints where the format allows a smaller module with the same sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/module_layout.h"

namespace zef {

struct ModulePart {
    std::string name;  // "header", "channel types", "order", "routes", "master track", "channel"
    int channel = -1;  // for a channel block
    size_t offset = 0;
    size_t size = 0;
    int rows = 0;      // a block's rows and columns (bytes = rows x columns + its 7- or 2-byte head)
    int columns = 0;
};

// Every byte of the image in exactly one part, in image order.
std::vector<ModulePart> module_parts(const ModuleLayout& layout);

struct SizeHint {
    int channel = -1;
    size_t bytes = 0;   // what following it would save before compression; 0 for a hint of another kind
    bool proven = false;  // applied by `zef size --shrink` (after a render that shows it changes nothing)
    std::string text;
};

// Columns that never change after their first row, rows after a channel's
// last change, generator windows that open before the first note or trigger,
// and channels whose blocks are identical.
std::vector<SizeHint> size_hints(const ModuleLayout& layout, const std::vector<std::string>& names);

// The rows of channel `channel` up to and including its last row that sets
// anything (a device whose rows are exhausted keeps its values, so rows
// that change nothing after the last change can go).
int rows_in_use(const ModuleLayout& layout, int channel);

// `image` with every channel's trailing rows that change nothing removed;
// the same image when there are none.
std::vector<uint8_t> trim_trailing_rows(const ModuleLayout& layout, const std::vector<uint8_t>& image);

}  // namespace zef
