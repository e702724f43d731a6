// A song source as parsed: its header settings, channels, routes, order,
// phrases and tracks, each item with where it was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "language/diagnostics.h"

namespace zef::source {

inline constexpr int64_t MAX_ROWS = 65535;           // row_count and master track length are 16-bit
inline constexpr int64_t MAX_TRANSPOSE = 191;         // C-0 to B-15
// The cells a song may write beyond those its patterns hold (rows x columns
// summed over the channels); see Compiler::spend.
inline constexpr int64_t CELL_WORK_ALLOWANCE = int64_t{1} << 24;
// Once the song has an error, the cells laid further to find others.
inline constexpr int64_t ERROR_WORK_ALLOWANCE = int64_t{1} << 16;
inline constexpr size_t MAX_NESTING = 64;              // phrases inside phrases
inline constexpr int MAX_CHANNELS = 255;
inline constexpr int MAX_ROUTES = 255;

struct Cell {
    bool named = false;  // name=value; otherwise a bare note, '.' or 'off'
    std::string name;
    Location name_at;
    std::string value;
    Location value_at;
};

// A cell of a row line as it is kept: where its name and value lie in the
// source, a few bytes for what is often no longer in the text.
struct RowCell {
    uint32_t name_at = 0, value_at = 0;      // byte offsets in the source
    uint8_t name_size = 0, value_size = 0;  // no name: a bare note, '.' or 'off'
};

inline constexpr size_t MAX_CELL_WORD = 255;  // bytes of a name or value in a row (the longest is 19)

struct RowItem {
    int32_t row = 0;
    int32_t line = 0;
    uint32_t line_start = 0;  // byte offset of the line in the source
    uint32_t first_cell = 0;  // in SongSource::cells
    uint32_t cell_count = 0;
    // Where the row number stands: the first word of its line.
    Location at(std::string_view source) const {
        size_t i = line_start;
        while (i < source.size() && (source[i] == ' ' || source[i] == '\t' || source[i] == '\r' || source[i] == '\f' ||
                                     source[i] == '\v')) {
            ++i;
        }
        return {line, static_cast<int>(i - line_start) + 1};
    }
};

struct PlayItem {
    std::string_view phrase;  // in the source
    Location at;              // of the phrase name
    std::optional<int32_t> start;
    int32_t times = 1;
    std::optional<int32_t> every;
    int16_t transpose = 0;
    int16_t column = 1;  // the note column that the phrase's first note column plays in
};

// 'ramp NAME=FROM..TO rows=FIRST..LAST every=N': NAME goes in a straight
// line from FROM at row FIRST to TO at row LAST, written every N rows.
struct RampItem {
    std::string_view name;  // the parameter, in the source
    Location name_at;
    uint8_t from = 0, to = 0;
    int32_t first = 0, last = 0;
    Location at;  // of the rows
    int32_t every = 1;
};

struct RestItem {
    int32_t rows = 0;
};

// Plays and ramps are kept in SongSource::plays and ::ramps; a block
// lists them by index, so that its list of rows stays lean.
struct PlayRef {
    uint32_t index = 0;
};
struct RampRef {
    uint32_t index = 0;
};

using BlockItem = std::variant<RowItem, PlayRef, RampRef, RestItem>;

struct Block {
    bool phrase = false;
    std::string name;
    Location at;
    int64_t length = 0;  // phrases
    std::deque<BlockItem> items;
};

struct Setting {
    int64_t value = 0;
    Location at;
};

struct ChannelDecl {
    std::string name;
    Location at;
    uint8_t type = 0;
    std::optional<Setting> voices, first_row, last_row, rows;
};

struct RouteDecl {
    std::string source, destination;
    Location source_at, destination_at;
    uint8_t amount = 255;
};

struct OrderDecl {
    bool unchecked = false;  // 'order!': any list of channels
    Location at;
    std::vector<std::pair<std::string, Location>> names;
};

struct SongSource {
    std::optional<Setting> bpm, rows_per_beat, song_rows;
    bool has_name = false;
    std::string name;
    std::vector<ChannelDecl> channels;
    std::vector<RouteDecl> routes;
    std::optional<OrderDecl> order;
    // Deques, so that the block being parsed keeps its address and a long
    // source grows them without copying.
    std::deque<Block> phrases;
    std::deque<Block> tracks;
    std::deque<RowCell> cells;
    std::deque<PlayItem> plays;
    std::deque<RampItem> ramps;
    std::string_view text;  // the source, which the cells point into
};

}  // namespace zef::source
