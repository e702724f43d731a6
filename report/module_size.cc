// The parts of a module image and the hints of `zef size`.
#include "report/module_size.h"

#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "format/module_format.h"
#include "format/string_format.h"
#include "language/song_columns.h"
#include "report/module_diff.h"

namespace zef {

namespace {

// Works from a parsed layout to account for a module's bytes and to find those that could go. The
// helpers turn a block into cells and byte counts, and both the part list and the hints rest on
// them. rows_in_use decides where a device block stops mattering; size_hints reports that tail,
// and trim_trailing_rows cuts it with the same answer, so hint and trimmed image agree. The
// layout's offsets and pattern pointers must describe the very image that is passed for trimming.
constexpr size_t HEADER_BYTES = 11;        // magic, bpm, rows per beat, song rows, channel count
constexpr size_t BLOCK_HEAD_BYTES = 7;     // first row, last row, row count, voices
constexpr size_t MASTER_HEAD_BYTES = 2;    // length

// Patterns are stored column by column, so a step of one row is one byte and a step of one column
// is row_count bytes: with 8 rows, row 3 of column 2 is byte 19.
uint8_t cell(const ChannelBlock& block, int row, int column) {
    return block.pattern[static_cast<size_t>(column) * block.row_count + row];
}

// Counts the head together with the cells. A type with neither a device nor a master track gives
// 0, which module_parts takes as no block at all.
size_t block_bytes(const ChannelBlock& block) {
    if (block.type == CHANNEL_MASTER_TRACK) return MASTER_HEAD_BYTES + size_t{3} * block.row_count;
    if (!has_device(block.type)) return 0;
    return BLOCK_HEAD_BYTES + static_cast<size_t>(block.row_count) * block.row_width;
}

}  // namespace

// The first four parts follow from the channel and route counts alone: with 3 channels and 2
// routes, the types start at 11, the order at 14 and the routes at 17, taking 1 + 3 * 2 = 7 bytes
// up to 24. Blocks use the offsets held in the layout.
std::vector<ModulePart> module_parts(const ModuleLayout& layout) {
    std::vector<ModulePart> parts;
    const size_t n = static_cast<size_t>(layout.channel_count);
    parts.push_back({"header", -1, 0, HEADER_BYTES, 0, 0});
    parts.push_back({"channel types", -1, HEADER_BYTES, n, 0, 0});
    parts.push_back({"order", -1, HEADER_BYTES + n, n, 0, 0});
    parts.push_back({"routes", -1, HEADER_BYTES + 2 * n, 1 + 3 * layout.routes.size(), 0, 0});
    for (int i = 0; i < layout.channel_count; ++i) {
        const ChannelBlock& block = layout.channels[i];
        const size_t bytes = block_bytes(block);
        if (bytes == 0) continue;
        const bool master = block.type == CHANNEL_MASTER_TRACK;
        parts.push_back({master ? "master track" : "channel", i, block.block_offset, bytes, block.row_count,
                         master ? MASTER_TRACK_COLUMNS : block.row_width});
    }
    return parts;
}

// Scans back from the last row until one has a non-empty cell. The empty value depends on the
// column's kind, so it is looked up per column. A pattern that sets nothing gives 0.
int rows_in_use(const ModuleLayout& layout, int channel) {
    const ChannelBlock& block = layout.channels[channel];
    // Returning the full count makes a channel without a device look as if it has nothing to trim.
    if (!has_device(block.type)) return block.row_count;
    const std::vector<ColumnInfo> columns = channel_columns(block.type, block.voices);
    int used = block.row_count;
    while (used > 0) {
        bool empty = true;
        for (size_t j = 0; j < columns.size() && empty; ++j) {
            empty = cell(block, used - 1, static_cast<int>(j)) == empty_cell(columns[j].kind);
        }
        if (!empty) break;
        --used;
    }
    return used;
}

std::vector<SizeHint> size_hints(const ModuleLayout& layout, const std::vector<std::string>& names) {
    std::vector<SizeHint> hints;
    // A hash of each block's bytes, and the channels that have them.
    std::map<std::pair<uint8_t, size_t>, std::vector<int>> seen;
    for (int i = 0; i < layout.channel_count; ++i) {
        const ChannelBlock& block = layout.channels[i];
        if (!has_device(block.type)) continue;
        const std::string label = channel_label(layout, names, i);
        const std::vector<ColumnInfo> columns = channel_columns(block.type, block.voices);

        const int used = rows_in_use(layout, i);
        if (used < block.row_count) {
            // With 8 rows of 10 columns and 5 in use, rows 5-7 change nothing and 3 * 10 = 30
            // bytes can go.
            const size_t bytes = static_cast<size_t>(block.row_count - used) * block.row_width;
            hints.push_back({i, bytes, true,
                             string_format("%s: %s change%s nothing (%zu bytes); the block can end after row %d",
                                           label.c_str(),
                                           block.row_count - used == 1
                                               ? string_format("row %d", used).c_str()
                                               : string_format("rows %d-%d", used, block.row_count - 1).c_str(),
                                           block.row_count - used == 1 ? "s" : "", bytes, used - 1)});
        }

        std::string constant;
        int constant_count = 0;
        // Only rows 1 up to the last used one are tested, so a column that is empty in row 0 too
        // is counted as well. The unused tail is left to the hint above, and with a single used
        // row there is nothing later to compare.
        for (size_t j = 0; j < columns.size() && used > 1; ++j) {
            bool later = false;
            for (int k = 1; k < used && !later; ++k) later = cell(block, k, static_cast<int>(j)) != empty_cell(columns[j].kind);
            if (later) continue;
            ++constant_count;
            constant += (constant.empty() ? "" : ", ") + columns[j].name;
        }
        if (constant_count > 0) {
            hints.push_back({i, 0, false,
                             string_format("%s: %d column%s never change after row 0 (%s): they cost %d bytes each, "
                                           "and compress to almost nothing",
                                           label.c_str(), constant_count, constant_count == 1 ? "" : "s",
                                           constant.c_str(), used)});
        }

        // With used above 0, row used - 1 sets something, so the search below stops at a real row
        // before it reaches used.
        if (is_generator(block.type) && used > 0) {
            int first_change = 0;
            while (first_change < used) {
                bool empty = true;
                for (size_t j = 0; j < columns.size() && empty; ++j) {
                    empty = cell(block, first_change, static_cast<int>(j)) == empty_cell(columns[j].kind);
                }
                if (!empty) break;
                ++first_change;
            }
            if (first_change > block.first_row) {
                hints.push_back({i, 0, false,
                                 string_format("%s: its window opens at row %d, but its first row that sets anything "
                                               "is row %d",
                                               label.c_str(), block.first_row, first_change)});
            }
        }

        // Steps back from the cells to the block's head, so the window and the voices must match
        // too, not just the pattern.
        const auto* start = reinterpret_cast<const char*>(block.pattern - BLOCK_HEAD_BYTES);
        const std::string_view bytes(start, block_bytes(block));
        // The type is part of the key because the block's bytes don't hold it: equal bytes under
        // different types are different channels.
        std::vector<int>& same_hash = seen[{block.type, std::hash<std::string_view>{}(bytes)}];
        for (int other : same_hash) {
            const ChannelBlock& earlier = layout.channels[other];
            const auto* other_start = reinterpret_cast<const char*>(earlier.pattern - BLOCK_HEAD_BYTES);
            // Different blocks can share a hash, so only a comparison of the bytes settles it.
            if (bytes != std::string_view(other_start, block_bytes(earlier))) continue;
            hints.push_back({i, 0, false,
                             string_format("%s: its block is the same as %s's (%zu bytes)", label.c_str(),
                                           channel_label(layout, names, other).c_str(), block_bytes(block))});
            // Channels are listed in ascending order, so the match named is the earliest one, and
            // a channel gets at most one such hint.
            break;
        }
        same_hash.push_back(i);
    }
    return hints;
}

// Copies the image in stretches and rewrites just the blocks that shrink; untouched blocks go
// along with the next stretch. This needs device blocks to lie in the image in channel order,
// since `copied` only moves forward.
std::vector<uint8_t> trim_trailing_rows(const ModuleLayout& layout, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out;
    out.reserve(image.size());
    size_t copied = 0;  // image bytes before this point are in `out` (or were left out)
    for (int i = 0; i < layout.channel_count; ++i) {
        const ChannelBlock& block = layout.channels[i];
        if (!has_device(block.type)) continue;
        const int used = rows_in_use(layout, i);
        if (used == block.row_count) continue;
        // The 4 bytes past the block's offset are its first and last row, so the window stays as
        // it was even when the pattern gets shorter.
        out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(copied),
                   image.begin() + static_cast<std::ptrdiff_t>(block.block_offset) + 4);
        // The row count is stored low byte first: 300 rows become 44, then 1.
        out.push_back(static_cast<uint8_t>(used & 0xFF));
        out.push_back(static_cast<uint8_t>(used >> 8));
        out.push_back(image[block.block_offset + 6]);
        // Each column loses its own tail, because the dropped rows are spread through the block
        // and not gathered at its end. Cutting 4 rows of 2 columns to 3 keeps bytes 0-2 and 4-6.
        for (int j = 0; j < block.row_width; ++j) {
            const uint8_t* column = block.pattern + static_cast<size_t>(j) * block.row_count;
            out.insert(out.end(), column, column + used);
        }
        // Skips the whole old block by its old size, so its dropped cells are never copied.
        copied = block.block_offset + block_bytes(block);
    }
    // Adds what follows the last shortened block; when nothing was shortened, this is the entire
    // image.
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(copied), image.end());
    return out;
}

}  // namespace zef
