// Laying tracks and phrases onto channels, the processing order, the tempo
// and length checks, and the module description.
#include "language/arranger.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "format/master_clock.h"
#include "format/module_format.h"
#include "format/module_layout.h"
#include "language/lexer.h"
#include "language/song_columns.h"

namespace zef::source {

namespace {

// The pattern of one channel while it is being filled: one byte per cell, stored row after row, so
// the cell of row r and column c sits at r * width() + c. The pattern grows on demand with rows of
// empty_row, so a cell that no item writes keeps the empty byte of its column's kind.
struct ChannelGrid {
    // Points into the SongSource's channel list, so the song must outlive the grid.
    const ChannelDecl* decl = nullptr;
    int index = 0;
    std::vector<ColumnInfo> columns;
    // One empty byte per column, in column order; it must stay as long as columns, since rows()
    // divides the cell count by the width.
    std::vector<uint8_t> empty_row;
    std::vector<uint8_t> cells;  // row-major
    // Can run ahead of cells: a placed phrase covers its full length even when its last rows are
    // silent, and finish_rows() fills the gap.
    int64_t extent = 0;          // rows written or covered by placements
    int64_t limit = MAX_ROWS;    // rows= when given
    // Master tracks: where the rows_per_beat and bpm of a row were last set.
    std::map<int64_t, std::array<Location, 2>> tempo_cells;

    size_t width() const { return columns.size(); }
    // The max with 1 keeps the division defined for a grid without columns.
    int64_t rows() const { return static_cast<int64_t>(cells.size() / std::max<size_t>(1, width())); }

    // Grows the pattern to hold `row`; returns the cells added.
    int64_t ensure_row(int64_t row) {
        // The difference in size is what the caller adds to its running cell total, so the total
        // never needs a recount over the channels.
        const size_t before = cells.size();
        while (rows() <= row) cells.insert(cells.end(), empty_row.begin(), empty_row.end());
        return static_cast<int64_t>(cells.size() - before);
    }
};

// Turns a parsed song into a module description in one pass over its stages. Declarations become
// grids, a name index and routes; each track is then laid recursively into its channel's grid,
// phrases inside phrases included; last come the row counts, the processing order and the tempo
// check. Problems go to the shared Diagnostics and work carries on where it can, so one run
// reports several errors, but a stage that relies on earlier results starts only when there are
// none. An object serves one compile() call, since its members accumulate.
class Compiler {
public:
    Compiler(const SongSource& song, Diagnostics& diagnostics) : song_(song), diagnostics_(diagnostics) {}

    std::optional<ModuleDescription> compile() {
        // emplace keeps the first phrase of a name, so a later one with the same name would not
        // replace it.
        for (const Block& phrase : song_.phrases) phrases_.emplace(phrase.name, &phrase);
        header();
        channels();
        routes();
        // Laying needs valid grids, and the route indices used later need routes_ to match
        // song_.routes entry for entry. A dropped route or channel has reported an error by now,
        // so stopping here guarantees both.
        if (diagnostics_.any()) return std::nullopt;
        for (const Block& track : song_.tracks) {
            const auto found = channel_index_.find(track.name);
            if (found == channel_index_.end()) {
                diagnostics_.error(track.at, "no channel named '" + track.name + "'" + channel_suggestion(track.name));
                continue;
            }
            // The phrases being placed at the moment, outermost first. It starts empty for each
            // track, and lay() takes an empty stack to mean that it is reading the track itself.
            std::vector<const Block*> stack;
            lay(track, grids_[found->second], 0, 0, 0, stack);
        }
        // Must come after the last track is laid, because the rows of a channel without rows=
        // follow from what was written, and before check_tempo(), which reads the final master
        // pattern and song length.
        finish_rows();
        const std::vector<uint8_t> order = processing_order();
        // Catches the errors of both laying and ordering; check_tempo() then sees only complete
        // patterns.
        if (diagnostics_.any()) return std::nullopt;
        check_tempo();
        if (diagnostics_.any()) return std::nullopt;
        return describe(order);
    }

private:
    void error(Location at, std::string message) { diagnostics_.error(at, std::move(message)); }

    std::string channel_suggestion(const std::string& name) const {
        std::vector<std::string> names;
        for (const ChannelDecl& decl : song_.channels) names.push_back(decl.name);
        return suggestion(name, names);
    }

    // --- header, channels, routes

    void header() {
        if (!song_.bpm) error({1, 1}, "the song has no 'bpm' line");
        if (!song_.rows_per_beat) error({1, 1}, "the song has no 'rows_per_beat' line");
        // The product is the rows per minute: bpm 120 with 4 rows per beat gives 480. Checking the
        // starting tempo here lets check_tempo() blame any later drop below the minimum on a row
        // that set a tempo.
        if (song_.bpm && song_.rows_per_beat && song_.bpm->value * song_.rows_per_beat->value < MIN_ROWS_PER_MINUTE) {
            error(song_.bpm->at, "bpm " + std::to_string(song_.bpm->value) + " x rows_per_beat " +
                                     std::to_string(song_.rows_per_beat->value) + " is below " +
                                     std::to_string(MIN_ROWS_PER_MINUTE) +
                                     " rows a minute: a row would not fit the channel buffers");
        }
    }

    void channels() {
        if (song_.channels.empty()) {
            error({1, 1}, "the song declares no channel (channel 0, the master, comes first)");
            return;
        }
        for (const ChannelDecl& decl : song_.channels) {
            // The index is the position in grids_, not in the song's declarations. A duplicate
            // adds no grid and so uses up no index, which keeps channel_index_ and grids_ in step.
            const int index = static_cast<int>(grids_.size());
            // Tested before the name is registered, so no index of MAX_CHANNELS or above gets into
            // channel_index_; channel_named() narrows these indices to a byte.
            if (index == MAX_CHANNELS) {
                error(decl.at, "a song has at most " + std::to_string(MAX_CHANNELS) + " channels");
                return;
            }
            if (!channel_index_.emplace(decl.name, index).second) {
                error(decl.at, "channel '" + decl.name + "' is declared twice");
                continue;
            }
            ChannelGrid grid;
            grid.decl = &decl;
            grid.index = index;
            grid.columns = channel_columns(decl.type, voices(decl));
            for (const ColumnInfo& column : grid.columns) grid.empty_row.push_back(empty_cell(column.kind));
            // Without rows= the limit stays at MAX_ROWS. With it, the same number is both the
            // bound for laying and, in finish_rows(), the exact length.
            if (decl.rows) grid.limit = decl.rows->value;
            grids_.push_back(std::move(grid));
        }
    }

    // The voice count from the channel line, or the default of its type. The columns, the error
    // texts and the module description all take it from here, so they agree.
    static int voices(const ChannelDecl& decl) {
        if (decl.voices) return static_cast<int>(decl.voices->value);
        return default_voices(decl.type);
    }

    // Looks up a channel for a route or an order line; an unknown name is reported at the place it
    // was written, with a suggestion, and gives nothing.
    std::optional<uint8_t> channel_named(const std::string& name, Location at) {
        const auto found = channel_index_.find(name);
        if (found != channel_index_.end()) return static_cast<uint8_t>(found->second);
        error(at, "no channel named '" + name + "'" + channel_suggestion(name));
        return std::nullopt;
    }

    void routes() {
        if (song_.routes.size() > MAX_ROUTES) {
            // Points at the first route over the limit, the one at index MAX_ROUTES.
            error(song_.routes[MAX_ROUTES].source_at, "a song has at most " + std::to_string(MAX_ROUTES) + " routes");
            return;
        }
        for (const RouteDecl& decl : song_.routes) {
            // Both ends are looked up before either is tested, so a route with two wrong names
            // reports both.
            const std::optional<uint8_t> source = channel_named(decl.source, decl.source_at);
            const std::optional<uint8_t> destination = channel_named(decl.destination, decl.destination_at);
            if (source && destination) routes_.push_back({*source, *destination, decl.amount});
        }
    }

    // --- cells

    // The byte of one cell, with the transposition applied to notes.
    std::optional<uint8_t> cell_value(const ChannelGrid& grid, const ColumnInfo& column, const Cell& cell,
                                      int64_t transpose) {
        const std::string& text = cell.value;
        if (column.kind == ColumnKind::PARAMETER) {
            // Names come before numbers, so a value name wins even if its text could also be read
            // as an integer.
            for (const ValueName& value_name : column.value_names) {
                if (text == value_name.name) return value_name.value;
            }
            const std::optional<int64_t> value = parse_integer(text);
            // 255 is the byte that marks an untouched parameter, so writing it would look the same
            // as leaving the cell empty. It gets its own message ahead of the general range check.
            if (value && *value == NO_CHANGE) {
                error(cell.value_at, "255 is 'no change': leave " + column.name + " out of the row instead");
                return std::nullopt;
            }
            if (!value || *value < 0 || *value > 254) {
                std::string names;
                for (const ValueName& value_name : column.value_names) {
                    // Builds the tail of the message: two names a and b give \"0 to 254 or one of
                    // a, b\", and a column without names adds nothing.
                    names += std::string(names.empty() ? " or one of " : ", ") + value_name.name;
                }
                error(cell.value_at, column.name + " takes 0 to 254" + names + ", not '" + text + "'");
                return std::nullopt;
            }
            return static_cast<uint8_t>(*value);
        }
        // A note column.
        uint8_t note = 0;
        if (text == "off") {
            // A release has no pitch, so it returns before the transposition below; a transposed
            // phrase keeps its releases.
            return RELEASE_BYTE;
        } else if (const std::optional<uint8_t> named = parse_note_name(text)) {
            // Note names are accepted in bare and named cells alike; byte values need a named
            // cell, as the next two branches show.
            note = *named;
        } else if (const std::optional<int64_t> value = parse_integer(text); value && cell.named) {
            if (*value == NO_NOTE_BYTE) {
                error(cell.value_at, "0 is 'no note': leave " + column.name + " out of the row instead");
                return std::nullopt;
            }
            if (*value < 1 || *value > 255) {
                error(cell.value_at, column.name + " takes a note (C-4, F#3), 'off' or a byte 1 to 255, not '" +
                                         text + "'");
                return std::nullopt;
            }
            note = static_cast<uint8_t>(*value);
            // The release byte given as a number must also skip the transposition, just like
            // 'off'.
            if (note == RELEASE_BYTE) return note;
        } else if (!cell.named && parse_integer(text)) {
            error(cell.value_at, "a bare number in a row: write " + column.name + "=" + text + " for a note byte");
            return std::nullopt;
        } else {
            if (!cell.named) {
                // A bare word that matches a column of this channel is most likely a parameter
                // without its value, so the message shows the form to write.
                for (const ColumnInfo& other : grid.columns) {
                    if (other.name == text) {
                        error(cell.value_at, "write " + text + "=VALUE to set " + text);
                        return std::nullopt;
                    }
                }
            }
            error(cell.value_at, "'" + text + "' is not a note: notes are written C-4, F#3 or Bb2 (octaves 0 to 15), "
                                              "'off' releases" +
                                     std::string(cell.named ? "" : " and '.' skips a note column"));
            return std::nullopt;
        }
        if (transpose == 0) return note;
        // Only bytes that stand for a named note can be moved by semitones. Other bytes pass when
        // there is no transposition and fail here when there is one.
        const std::optional<int> semitones = note_semitones(note);
        if (!semitones) {
            error(cell.value_at, "note byte " + text + " has no note name, so it cannot be transposed");
            return std::nullopt;
        }
        const int64_t target = *semitones + transpose;
        // The range test comes first because the target is 64 bits wide, the sum of every nested
        // transposition, and is narrowed to int for the conversion. A target of 50 moved by -12
        // becomes 38; one outside the note range gives nothing and is reported.
        const std::optional<uint8_t> moved =
            std::abs(target) <= MAX_TRANSPOSE ? note_from_semitones(static_cast<int>(target)) : std::nullopt;
        if (!moved) {
            error(cell.value_at, "transposing " + note_name(note) + " by " + std::to_string(transpose) +
                                     " semitones leaves the notes C-0 to B-15");
            return std::nullopt;
        }
        return *moved;
    }

    std::string channel_label(const ChannelGrid& grid) const {
        return std::string(channel_type_name(grid.decl->type)) + " channel '" + grid.decl->name + "'";
    }

    // The column of a named cell, or nothing after reporting why not.
    std::optional<size_t> named_column(const ChannelGrid& grid, const Cell& cell) {
        // A linear search by exact name; the result is an index into the grid's columns, and so
        // into each of its rows.
        for (size_t j = 0; j < grid.width(); ++j) {
            if (grid.columns[j].name == cell.name) return j;
        }
        // Catches note columns beyond the channel's voices, such as note5 on a channel with four,
        // and points to voices=. The name must be longer than four characters and end in a number,
        // so a plain 'note' gets the general message.
        if (voices_are_note_columns(grid.decl->type) && cell.name.size() > 4 && cell.name.compare(0, 4, "note") == 0 &&
            parse_integer(std::string_view(cell.name).substr(4))) {
            error(cell.name_at, channel_label(grid) + " has " + std::to_string(voices(*grid.decl)) +
                                    " note columns (note1 to note" + std::to_string(voices(*grid.decl)) +
                                    "); more need voices= on its channel line");
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const ColumnInfo& column : grid.columns) names.push_back(column.name);
        // These names belong to the master track's columns. On another channel a spelling
        // suggestion would mislead, so the message says where such changes go.
        const bool tempo = cell.name == "bpm" || cell.name == "rows_per_beat" || cell.name == "volume";
        error(cell.name_at, channel_label(grid) + " has no parameter '" + cell.name + "'" +
                                (tempo && grid.decl->type != CHANNEL_MASTER_TRACK
                                     ? " (tempo and volume changes go in the track of the master-track channel)"
                                     : suggestion(cell.name, names)));
        return std::nullopt;
    }

    // A bare word in a row with no note column left for it.
    void bare_without_column(const ChannelGrid& grid, const Cell& cell) {
        const uint8_t type = grid.decl->type;
        // The cases run from the likeliest slip to the general one: a number missing its name, too
        // many notes for the voices, a second note on a one-note device, and last a device without
        // note columns.
        if (parse_integer(cell.value)) {
            error(cell.value_at, "a bare number in a row: write name=" + cell.value);
        } else if (voices_are_note_columns(type)) {
            const int count = voices(*grid.decl);
            error(cell.value_at, channel_label(grid) + " has " + std::to_string(count) + " note column" +
                                     (count == 1 ? "" : "s") + "; more need voices= on its channel line");
        } else if (const DeviceKind* kind = find_device_kind(type); kind != nullptr && kind->note_columns == 1) {
            error(cell.value_at, channel_label(grid) + " has one note column; '" + cell.value + "' would be a second");
        } else {
            error(cell.value_at, channel_label(grid) + " has no note column: '" + cell.value +
                                     "' is none of its parameters written name=value");
        }
    }

    // The column that a note of `column` plays in after a phrase was moved
    // `shift` note columns on with play column=; parameters stay.
    std::optional<size_t> shifted(const ChannelGrid& grid, size_t column, int64_t shift, const Cell& cell) {
        // Parameters are returned unmoved, so a phrase shifted to other note columns still sets
        // the same parameters.
        if (shift == 0 || grid.columns[column].kind != ColumnKind::NOTE) return column;
        const size_t target = column + static_cast<size_t>(shift);
        // The target must be inside the row and a note column too; otherwise a shifted note could
        // land in a parameter.
        if (target < grid.width() && grid.columns[target].kind == ColumnKind::NOTE) return target;
        const int64_t notes = std::count_if(grid.columns.begin(), grid.columns.end(),
                                            [](const ColumnInfo& info) { return info.kind == ColumnKind::NOTE; });
        // The note's number counted from 1, worked out from the right end, which relies on the
        // note columns being the last ones. With 6 columns, 4 of them notes, column 3 gives 4 - (6
        // - 3) + 1 = 2, the second note column.
        const int64_t ordinal = notes - static_cast<int64_t>(grid.width() - column) + 1;
        error(cell.value_at, "play column= moves this note from note column " + std::to_string(ordinal) + " to " +
                                 std::to_string(ordinal + shift) + ", but " + channel_label(grid) + " has " +
                                 std::to_string(notes) + " note column" + (notes == 1 ? "" : "s"));
        return std::nullopt;
    }

    // Grids must grow through here, not by ensure_row() directly, or pattern_cells_ falls behind
    // and spend() allows too little work.
    void grow(ChannelGrid& grid, int64_t row) { pattern_cells_ += grid.ensure_row(row); }

    // Writes over whatever the cell held, so where items overlap the one laid last wins.
    void set_cell(ChannelGrid& grid, int64_t row, size_t column, uint8_t value, Location at) {
        grow(grid, row);
        grid.extent = std::max(grid.extent, row + 1);
        grid.cells[static_cast<size_t>(row) * grid.width() + column] = value;
        // Column 0 of a master track is the volume and needs no location. Columns 1 and 2,
        // rows_per_beat and bpm, go to entries 0 and 1, where check_tempo() finds the place to
        // report.
        if (grid.decl->type == CHANNEL_MASTER_TRACK && column >= 1) grid.tempo_cells[row][column - 1] = at;
    }

    // The cell of a row line as the checks read it.
    const Cell& row_cell(const RowItem& item, uint32_t index) {
        const RowCell& kept = song_.cells[index];
        Cell& cell = cell_;
        cell.named = kept.name_size > 0;
        cell.name.assign(song_.text.substr(kept.name_at, kept.name_size));
        // Columns count from 1: a name at offset 124 in a line that starts at 120 is in column 5.
        cell.name_at = {item.line, static_cast<int>(kept.name_at - item.line_start) + 1};
        cell.value.assign(song_.text.substr(kept.value_at, kept.value_size));
        cell.value_at = {item.line, static_cast<int>(kept.value_at - item.line_start) + 1};
        // A bare cell has no name, so errors and tempo locations that use name_at point at its
        // value.
        if (!cell.named) cell.name_at = cell.value_at;
        return cell;
    }

    void lay_row(const RowItem& item, ChannelGrid& grid, int64_t row, int64_t transpose, int64_t shift) {
        // A row line counts its cells, and one if it has none.
        if (!spend(std::max<int64_t>(1, item.cell_count))) return;
        grow(grid, row);
        // A row without cells still counts as written and can lengthen the channel.
        grid.extent = std::max(grid.extent, row + 1);
        size_t next_note = 0;  // bare notes fill the note columns from the first
        for (uint32_t c = 0; c < item.cell_count && !diagnostics_.full(); ++c) {
            const Cell& cell = row_cell(item, item.first_cell + c);
            std::optional<size_t> column;
            if (cell.named) {
                column = named_column(grid, cell);
            } else {
                while (next_note < grid.width() && grid.columns[next_note].kind != ColumnKind::NOTE) ++next_note;
                if (next_note >= grid.width()) {
                    bare_without_column(grid, cell);
                    continue;
                }
                // The column is used up before the '.' test, which is how '.' leaves a note column
                // untouched: 'C-4 . E-4' fills the first and third.
                column = next_note++;
                if (cell.value == ".") continue;
            }
            // Bare notes are counted in the phrase's own columns first and shifted afterwards, so
            // the phrase reads the same wherever it is played.
            if (column) column = shifted(grid, *column, shift, cell);
            if (!column) continue;
            const std::optional<uint8_t> value = cell_value(grid, grid.columns[*column], cell, transpose);
            if (!value) continue;
            set_cell(grid, row, *column, *value, cell.name_at);
        }
    }

    // One ramp: its first and last rows and every `every` rows between.
    void lay_ramp(const RampItem& ramp, ChannelGrid& grid, int64_t offset) {
        // named_column() reads just the name and its location, so the value left in cell_ from an
        // earlier row does not matter.
        cell_.named = true;
        cell_.name.assign(ramp.name);
        cell_.name_at = ramp.name_at;
        const std::optional<size_t> column = named_column(grid, cell_);
        if (!column) return;
        if (grid.columns[*column].kind == ColumnKind::NOTE) {
            error(ramp.name_at, std::string(ramp.name) + " is a note column; a ramp sets a parameter");
            return;
        }
        // The min makes the last step shorter when needed, so the last row is always hit: rows 0
        // to 10 every 4 gives 0, 4, 8, 10. The loop ends on equality, so it needs first <= last
        // and a positive step.
        for (int64_t row = ramp.first;; row = std::min<int64_t>(row + ramp.every, ramp.last)) {
            if (!spend(1)) return;
            const int64_t value = ramp_value(ramp.from, ramp.to, ramp.first, ramp.last, row);
            set_cell(grid, offset + row, *column, static_cast<uint8_t>(value), ramp.name_at);
            if (row == ramp.last) break;
        }
    }

    // Counts the cells that laying a row, a ramp's step or a placement
    // writes (one for the row or placement itself); false (reported once)
    // once the song has written CELL_WORK_ALLOWANCE cells more than its
    // patterns hold, which stops repeats that write the same cells over and
    // over long before they take noticeable time.
    bool spend(int64_t cells) {
        if (work_exceeded_) return false;
        // A song with errors builds nothing: laying more only looks for more
        // errors, and that little.
        if (diagnostics_.any()) {
            // Zero stands for 'not set yet'. From the first error on, work is measured from this
            // mark against the smaller error allowance.
            if (error_work_ == 0) error_work_ = work_;
            if (work_ + cells - error_work_ > ERROR_WORK_ALLOWANCE) {
                work_exceeded_ = true;  // quietly: the errors so far say why
                return false;
            }
        }
        work_ += cells;
        // The bound rises as patterns grow, so a long song that writes each cell about once stays
        // under it. Only writing the same cells again uses up the allowance.
        if (work_ <= pattern_cells_ + CELL_WORK_ALLOWANCE) return true;
        if (!work_exceeded_) {
            work_exceeded_ = true;
            // Reported at the track's own item rather than inside a phrase, since one phrase may
            // be placed from many lines.
            error(work_at_, "the song writes more than " + std::to_string(CELL_WORK_ALLOWANCE) +
                                " cells beyond the " + std::to_string(pattern_cells_) +
                                " its patterns hold: repeats or ramps write the same cells over and over");
        }
        return false;
    }

    void lay(const Block& block, ChannelGrid& grid, int64_t offset, int64_t transpose, int64_t shift,
             std::vector<const Block*>& stack) {
        // Each placement costs one unit even if the phrase is empty, so deeply nested repeats of
        // empty phrases are bounded as well.
        if (diagnostics_.full() || !spend(1)) return;
        // The row, relative to this block, where a 'play' without a start goes. Plays and rests
        // move it; rows and ramps carry their own row numbers and leave it alone.
        int64_t cursor = 0;
        for (const BlockItem& item : block.items) {
            // Only the track's own items update this; while phrases are laid, the stack is not
            // empty and the location stays.
            if (stack.empty()) work_at_ = item_location(item, block);
            if (const RowItem* row = std::get_if<RowItem>(&item)) {
                // A phrase row is checked against the phrase's length here, and the whole phrase
                // against its surroundings in lay_play(). Together they keep offset + row inside
                // the channel, so lay_row() needs no check of its own.
                if (block.phrase && row->row >= block.length) {
                    error(row->at(song_.text), "row " + std::to_string(row->row) + " is past the end of phrase '" + block.name +
                                       "' (length " + std::to_string(block.length) + ": rows 0 to " +
                                       std::to_string(block.length - 1) + ")");
                    continue;
                }
                if (!block.phrase && row->row >= grid.limit) {
                    error(row->at(song_.text), "row " + std::to_string(row->row) + " is past the " +
                                       std::to_string(grid.limit) + " rows of channel '" + grid.decl->name +
                                       "' (rows=" + std::to_string(grid.limit) + ")");
                    continue;
                }
                if (work_exceeded_) return;
                lay_row(*row, grid, offset + row->row, transpose, shift);
            } else if (const PlayRef* play = std::get_if<PlayRef>(&item)) {
                // Even a failed placement returns a cursor, so the items after it are still
                // checked.
                cursor = lay_play(song_.plays[play->index], block, grid, offset, transpose, shift, cursor, stack);
            } else if (const RampRef* ramp_ref = std::get_if<RampRef>(&item)) {
                const RampItem* ramp = &song_.ramps[ramp_ref->index];
                if (block.phrase && ramp->last >= block.length) {
                    error(ramp->at, "the ramp's last row " + std::to_string(ramp->last) +
                                        " is past the end of phrase '" + block.name + "' (length " +
                                        std::to_string(block.length) + ": rows 0 to " +
                                        std::to_string(block.length - 1) + ")");
                    continue;
                }
                if (!block.phrase && ramp->last >= grid.limit) {
                    error(ramp->at, "the ramp's last row " + std::to_string(ramp->last) + " is past the " +
                                        std::to_string(grid.limit) + " rows of channel '" + grid.decl->name +
                                        "' (rows=" + std::to_string(grid.limit) + ")");
                    continue;
                }
                lay_ramp(*ramp, grid, offset);
            } else {
                cursor += std::get<RestItem>(item).rows;
            }
            // Leaves at once when errors are full or the work has run out; callers up the
            // recursion make the same test and unwind.
            if (diagnostics_.full() || work_exceeded_) return;
        }
    }

    Location item_location(const BlockItem& item, const Block& block) const {
        if (const RowItem* row = std::get_if<RowItem>(&item)) return row->at(song_.text);
        if (const PlayRef* play = std::get_if<PlayRef>(&item)) return song_.plays[play->index].at;
        if (const RampRef* ramp = std::get_if<RampRef>(&item)) return song_.ramps[ramp->index].at;
        // A rest has no location of its own here, so the block's is used.
        return block.at;
    }

    // Places one 'play' line; returns the row after its last repeat.
    int64_t lay_play(const PlayItem& play, const Block& block, ChannelGrid& grid, int64_t offset, int64_t transpose,
                     int64_t shift, int64_t cursor, std::vector<const Block*>& stack) {
        const Block* phrase = find_phrase(play.phrase);
        if (phrase == nullptr) {
            std::vector<std::string> names;
            for (const Block& other : song_.phrases) names.push_back(other.name);
            error(play.at, "no phrase named '" + std::string(play.phrase) + "'" + suggestion(play.phrase, names));
            return cursor;
        }
        // Recursion, direct or through other phrases, would never end. The stack holds every
        // phrase now open, so finding this one there means a cycle.
        if (phrase == &block || std::find(stack.begin(), stack.end(), phrase) != stack.end()) {
            error(play.at, "phrase '" + phrase->name + "' plays itself");
            return cursor;
        }
        // Bounds the recursion depth for chains that do not loop but are very long.
        if (stack.size() >= MAX_NESTING) {
            error(play.at, "phrases nest more than " + std::to_string(MAX_NESTING) + " deep here");
            return cursor;
        }
        const int64_t start = play.start ? *play.start : cursor;
        const int64_t every = play.every ? *play.every : phrase->length;
        // The row after the last repeat: start 16, 3 times, every 8, length 16 gives 16 + 2 * 8 +
        // 16 = 48, so it runs to row 47. With 'every' below the length the repeats overlap, and
        // later ones write over earlier ones.
        const int64_t end = start + (play.times - 1) * every + phrase->length;
        const std::string placed = "phrase '" + phrase->name + "' placed at row " + std::to_string(start) +
                                   (play.times > 1 ? " x" + std::to_string(play.times) : "") + " runs to row " +
                                   std::to_string(end - 1);
        // Inside a phrase only that phrase's length matters: its own placement was already checked
        // against the song and channel, so whatever fits in it fits there too.
        if (block.phrase) {
            if (end > block.length) {
                error(play.at, placed + ", past the end of phrase '" + block.name + "' (length " +
                                   std::to_string(block.length) + ")");
                // The cursor still moves past the rejected placement, so the following plays are
                // judged at the rows they were meant for.
                return end;
            }
        } else {
            if (song_.song_rows && end > song_.song_rows->value) {
                error(play.at, placed + ", past the end of the song (song_rows " +
                                   std::to_string(song_.song_rows->value) + ")");
                return end;
            }
            if (end > grid.limit) {
                error(play.at, placed + ", past the " + std::to_string(grid.limit) + " rows of channel '" +
                                   grid.decl->name + "'" + (grid.decl->rows ? " (rows=)" : ""));
                return end;
            }
        }
        // Done before the repeats are laid, so silent rows at the end of the phrase count towards
        // the channel's length.
        grid.extent = std::max(grid.extent, offset + end);
        stack.push_back(phrase);
        for (int64_t i = 0; i < play.times && !diagnostics_.full() && !work_exceeded_; ++i) {
            // Transpositions and column shifts add up through the nesting. column= counts from 1,
            // so column=1 shifts by nothing, and column=2 within column=2 moves a note two columns
            // on.
            lay(*phrase, grid, offset + start + i * every, transpose + play.transpose, shift + play.column - 1, stack);
        }
        stack.pop_back();
        return end;
    }

    // Takes a string_view without building a string, which the transparent comparator of phrases_
    // permits.
    const Block* find_phrase(std::string_view name) const {
        const auto found = phrases_.find(name);
        return found == phrases_.end() ? nullptr : found->second;
    }

    // --- song length, order, tempo

    void finish_rows() {
        int64_t longest = 0;
        for (ChannelGrid& grid : grids_) {
            // rows= fixes the length whatever was laid; otherwise the extent does. A channel with
            // neither has 0 rows, for which grow() gets -1 and adds nothing.
            const int64_t rows = grid.decl->rows ? grid.decl->rows->value : grid.extent;
            grow(grid, rows - 1);
            // Makes the cell count exactly rows * width, which describe() relies on when it copies
            // the cells beside a row count.
            grid.cells.resize(static_cast<size_t>(rows) * grid.width());
            grid.extent = rows;
            longest = std::max(longest, rows);
        }
        // An explicit song_rows wins even if the longest channel differs.
        song_rows_ = song_.song_rows ? song_.song_rows->value : longest;
    }

    // Gives the channel indices in rendering order, either as the song's order line lists them or
    // derived from the routes. It returns an empty list after most errors; the caller tests the
    // diagnostics, not the list.
    std::vector<uint8_t> processing_order() {
        const size_t n = grids_.size();
        std::vector<uint8_t> order;
        if (song_.order) {
            const OrderDecl& decl = *song_.order;
            std::vector<bool> named(n, false);
            for (const auto& [name, at] : decl.names) {
                const std::optional<uint8_t> index = channel_named(name, at);
                if (!index) continue;
                if (named[*index] && !decl.unchecked) {
                    error(at, "channel '" + name + "' is named twice in the order (order! allows that)");
                }
                named[*index] = true;
                order.push_back(*index);
            }
            if (diagnostics_.any()) return {};
            // Holds for order! too, since the list must have one entry per channel. With three
            // channels, order! may name one twice and leave another out, but not list two or four.
            if (decl.names.size() != n) {
                std::vector<std::string> missing;
                for (size_t i = 0; i < n; ++i) {
                    if (!named[i]) missing.push_back(grids_[i].decl->name);
                }
                error(decl.at, "the order names " + std::to_string(decl.names.size()) + " channels, but the song has " +
                                   std::to_string(n) + (missing.empty() || decl.unchecked
                                                            ? std::string()
                                                            : " (missing: " + join(missing) + ")"));
                return {};
            }
            // The count matched above and there is at least one channel, so back() has an element
            // to read.
            if (!decl.unchecked && order.back() != 0) {
                error(decl.names.back().second,
                      "the order must end with channel 0, '" + grids_[0].decl->name +
                          "': the last channel in the order is never rendered (order! allows it)");
            }
            return order;
        }
        // Derived: sources before destinations, the lowest channel first among
        // those that are free, and channel 0 last.
        std::vector<int> incoming(n, 0);
        // Counts, for each channel, the routes still to come from unplaced sources. Several routes
        // between the same two channels count separately and are taken off separately below.
        for (size_t r = 0; r < routes_.size(); ++r) {
            const Route& route = routes_[r];
            // A channel routed to itself would wait for itself for ever, so such routes do not
            // count. The loop that takes counts off must leave out the same routes.
            if (route.source == route.destination) continue;
            if (route.source == 0) {
                error(song_.routes[r].source_at,
                      "channel 0, '" + grids_[0].decl->name +
                          "', comes last in the processing order, so this route would never be heard; "
                          "give the order with an 'order' line");
                return {};
            }
            ++incoming[route.destination];
        }
        std::vector<bool> placed(n, false);
        // Leaves one place for channel 0. With routes 3 to 1, 1 to 0 and 2 to 0 on four channels,
        // channel 1 waits for 3, so the picks are 2, 3, 1 and the order is 2, 3, 1, 0. A song with
        // channel 0 alone skips the loop.
        while (order.size() + 1 < n) {
            size_t next = n;
            for (size_t i = 1; i < n; ++i) {
                if (!placed[i] && incoming[i] == 0) {
                    next = i;
                    break;
                }
            }
            // Channels are left but none is free, which can only come from a loop among them.
            if (next == n) {
                report_loop(placed);
                return {};
            }
            placed[next] = true;
            order.push_back(static_cast<uint8_t>(next));
            for (const Route& route : routes_) {
                if (route.source == next && route.destination != next) --incoming[route.destination];
            }
        }
        order.push_back(0);
        return order;
    }

    // Every channel not yet placed has a route from another unplaced one, so
    // walking those routes backwards ends on a loop: name it.
    void report_loop(const std::vector<bool>& placed) {
        const size_t n = grids_.size();
        // Gives the first route into a channel from another unplaced one. The fallback size is not
        // a valid index; it is not reached here, because each unplaced channel still has an
        // incoming count above zero.
        const auto route_into = [&](size_t destination) -> size_t {
            for (size_t r = 0; r < routes_.size(); ++r) {
                const Route& route = routes_[r];
                if (route.destination == destination && route.source != destination && !placed[route.source]) return r;
            }
            return routes_.size();
        };
        size_t channel = 1;
        while (placed[channel]) ++channel;
        // n steps are enough to leave any tail leading to the loop, since a walk over n channels
        // must repeat one by then.
        for (size_t step = 0; step < n; ++step) channel = routes_[route_into(channel)].source;
        // `channel` lies on the loop now; walk it once more to name it.
        std::vector<std::string> names = {grids_[channel].decl->name};
        size_t first_route = route_into(channel);
        for (size_t at = routes_[first_route].source; at != channel; at = routes_[route_into(at)].source) {
            names.push_back(grids_[at].decl->name);
        }
        names.push_back(grids_[channel].decl->name);
        // The walk went from destination to source, so the names are reversed to read in the
        // direction of the signal: routes 2 to 3 and 3 to 2 give '2 -> 3 -> 2'.
        std::reverse(names.begin(), names.end());
        std::string loop;
        for (const std::string& name : names) loop += (loop.empty() ? "" : " -> ") + name;
        error(song_.routes[first_route].source_at,
              "the routes " + loop + " form a loop, so no processing order puts every source before its "
              "destinations; give the order with an 'order' line");
    }

    // The master track (the last type-0 channel, as the loader uses it) must
    // keep every tempo that the song applies above the minimum, and the whole
    // song must fit a WAV file.
    void check_tempo() {
        const ChannelGrid* master = nullptr;
        for (const ChannelGrid& grid : grids_) {
            // No break: a later master track replaces an earlier one.
            if (grid.decl->type == CHANNEL_MASTER_TRACK) master = &grid;
        }
        const int64_t song_rows = std::max<int64_t>(song_rows_, 0);
        // Master rows past the song's end are not played, so their tempos are neither checked nor
        // counted.
        const int64_t master_rows = master == nullptr ? 0 : std::min(master->extent, song_rows);
        MasterClock clock(static_cast<int>(song_.bpm->value), static_cast<int>(song_.rows_per_beat->value),
                          master_rows);
        uint64_t frames = 0;
        while (clock.row() < clock.master_rows()) {
            const int64_t r = clock.row();
            // A master row has three bytes: volume, rows_per_beat, bpm.
            const uint8_t* row = master->cells.data() + static_cast<size_t>(r) * 3;
            clock.advance(row[0], row[1], row[2]);
            if (clock.rows_per_minute() < MIN_ROWS_PER_MINUTE) {
                // The starting tempo passed in header(), so the first row below the minimum must
                // have set a tempo and has an entry here. If it set both values, the bpm is
                // blamed.
                const std::array<Location, 2>& at = master->tempo_cells.at(r);
                error(row[2] != NO_CHANGE ? at[1] : at[0],
                      "row " + std::to_string(r) + " sets bpm " + std::to_string(clock.bpm()) + " x rows_per_beat " +
                          std::to_string(clock.rows_per_beat()) + ", below " + std::to_string(MIN_ROWS_PER_MINUTE) +
                          " rows a minute: a row would not fit the channel buffers");
                return;
            }
            frames += static_cast<uint64_t>(clock.frames_per_row());
        }
        // Rows after the master pattern run at the last tempo: a 64-row master in a 100-row song
        // leaves 36 rows at that rate.
        frames += static_cast<uint64_t>(song_rows - master_rows) * static_cast<uint64_t>(clock.frames_per_row());
        // Each frame takes 4 bytes of WAV data, hence the same factor in the limit shown in the
        // message.
        if (4 * frames > WAV_DATA_LIMIT) {
            error(song_.song_rows ? song_.song_rows->at : song_.bpm->at,
                  "the song's " + std::to_string(song_rows) + " rows make " + std::to_string(frames) +
                      " frames, more than a WAV file can hold (" + std::to_string(WAV_DATA_LIMIT / 4) + ")");
        }
    }

    // Copies the checked grids into the description. It validates nothing itself, and its
    // narrowing casts rely on the checks made before.
    ModuleDescription describe(const std::vector<uint8_t>& order) const {
        ModuleDescription module;
        module.bpm = static_cast<uint8_t>(song_.bpm->value);
        module.rows_per_beat = static_cast<uint8_t>(song_.rows_per_beat->value);
        module.song_rows = static_cast<int32_t>(song_rows_);
        module.order = order;
        module.routes = routes_;
        for (const ChannelGrid& grid : grids_) {
            const ChannelDecl& decl = *grid.decl;
            ModuleChannel channel;
            channel.type = decl.type;
            if (decl.type == CHANNEL_MASTER_TRACK) {
                // The master's row-major cells are split into three separate lists, one per
                // column; other channels keep theirs as one block.
                for (int64_t r = 0; r < grid.extent; ++r) {
                    channel.master_volume.push_back(grid.cells[static_cast<size_t>(r) * 3]);
                    channel.master_rows_per_beat.push_back(grid.cells[static_cast<size_t>(r) * 3 + 1]);
                    channel.master_bpm.push_back(grid.cells[static_cast<size_t>(r) * 3 + 2]);
                }
            } else {
                channel.first_row = static_cast<uint16_t>(decl.first_row ? decl.first_row->value : 0);
                // Without last_row the range stays open up to MAX_ROWS.
                channel.last_row = static_cast<uint16_t>(decl.last_row ? decl.last_row->value : MAX_ROWS);
                channel.row_count = static_cast<uint16_t>(grid.extent);
                channel.voices = static_cast<uint8_t>(voices(decl));
                channel.rows = grid.cells;
            }
            module.channels.push_back(std::move(channel));
        }
        return module;
    }

    // Grids and phrases_ keep pointers into this song, so it must stay alive and unchanged while
    // the compiler works.
    const SongSource& song_;
    Diagnostics& diagnostics_;
    std::map<std::string, int> channel_index_;
    std::map<std::string, const Block*, std::less<>> phrases_;
    std::vector<ChannelGrid> grids_;
    std::vector<Route> routes_;
    int64_t song_rows_ = 0;
    // Shared by row_cell() and lay_ramp(), so no reference to it may be kept across either.
    Cell cell_;                  // the row cell being laid
    int64_t work_ = 0;           // cells written, rows and placements laid
    int64_t pattern_cells_ = 0;  // cells of every channel's pattern so far
    bool work_exceeded_ = false;
    int64_t error_work_ = 0;     // the work done when the first error came
    Location work_at_;           // the track's item being laid
};

}  // namespace

// Runs one compiler over the song. Gives nothing when the diagnostics hold any error at a
// checkpoint, including errors they already held on entry.
std::optional<ModuleDescription> arrange_song(const SongSource& song, Diagnostics& diagnostics) {
    return Compiler(song, diagnostics).compile();
}

}  // namespace zef::source
