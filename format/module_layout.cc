// Parsing and validation of module images.
#include "format/module_layout.h"

#include <algorithm>
#include <cstdio>

#include "format/byte_reader.h"
#include "format/master_clock.h"
#include "format/module_format.h"
#include "format/string_format.h"

namespace zef {

namespace {

// Turns a module image into a ModuleLayout in one forward pass, and stops at the first problem
// with its offset and a message. Parser reads the header, the channel table, the routes and the
// channel blocks in image order, then walks the song's tempo to get its length in frames. The
// layout's pattern pointers lead into the image itself, so the image must outlive the layout.
// frames_in_rows later repeats the tempo walk for part of a song, and relies on the tempo checks
// made here.
constexpr size_t HEADER_SIZE = 11;

class Parser {
public:
    Parser(std::span<const uint8_t> image, ModuleLayout& layout, LoadError& error)
        : reader_(image), layout_(layout), error_(error) {}

    bool parse() {
        // The order matters: blocks() needs the types from channel_table(), and tempo_and_length()
        // needs the master track that blocks() finds. && stops at the first step that fails, so
        // its error is the one kept.
        return header() && channel_table() && routes() && blocks() && tempo_and_length();
    }

private:
    // Returns false so that a check can record its error and leave in one statement.
    bool fail(size_t offset, std::string message) {
        error_.offset = offset;
        error_.message = std::move(message);
        return false;
    }

    bool need(size_t count, const char* what) {
        if (reader_.can_read(count)) return true;
        return fail(reader_.offset(), string_format("%s truncated (need %zu bytes, %zu left)", what, count,
                                             reader_.remaining()));
    }

    bool header() {
        // 4 magic bytes, bpm, rows per beat, 4 bytes of song rows and the channel count make 11,
        // so one check covers each read below.
        if (!need(HEADER_SIZE, "module header")) return false;
        if (!std::equal(MODULE_MAGIC, MODULE_MAGIC + 4, reader_.here())) {
            return fail(0, "not a module: the first bytes are not \"ZEB\" and a zero byte");
        }
        reader_.skip(4);
        layout_.bpm = reader_.u8();
        layout_.rows_per_beat = reader_.u8();
        // Stored as signed: a value of 0x80000000 or more turns negative, and the length walks
        // then count it as 0 rows.
        layout_.song_rows = static_cast<int32_t>(reader_.u32le());
        // Zeros are tested before tempo_fits, which would refuse them too but with a less exact
        // message. The offsets passed to fail are the fields' own: bpm at 4, rows per beat at 5,
        // song rows at 6.
        if (layout_.bpm == 0) return fail(4, "bpm is 0");
        if (layout_.rows_per_beat == 0) return fail(5, "rows per beat is 0");
        if (!tempo_fits(layout_.bpm, layout_.rows_per_beat)) {
            return fail(4, tempo_message("the song's tempo", layout_.bpm, layout_.rows_per_beat));
        }
        const size_t count_offset = reader_.offset();
        layout_.channel_count = reader_.u8();
        if (layout_.channel_count == 0) return fail(count_offset, "the module has no channels");
        return true;
    }

    // Keeps a row within CHANNEL_BUFFER_FRAMES: 30 rows a minute give 2,646,000 / 30 = 88,200
    // frames, exactly the limit, while 29 would give 91,241.
    static bool tempo_fits(int bpm, int rows_per_beat) { return bpm * rows_per_beat >= MIN_ROWS_PER_MINUTE; }

    static std::string tempo_message(const char* what, int bpm, int rows_per_beat) {
        return string_format("%s of bpm %d x rows per beat %d = %d rows a minute is below the minimum of %d "
                      "(a row would not fit %d frames)",
                      what, bpm, rows_per_beat, bpm * rows_per_beat, MIN_ROWS_PER_MINUTE, CHANNEL_BUFFER_FRAMES);
    }

    bool channel_table() {
        const size_t n = static_cast<size_t>(layout_.channel_count);
        // Two byte arrays of n entries follow each other: the type of each channel, then the
        // processing order.
        if (!need(2 * n, "channel table")) return false;
        const size_t types_offset = reader_.offset();
        for (size_t i = 0; i < n; ++i) {
            const uint8_t type = reader_.u8();
            if (type != CHANNEL_MASTER_TRACK && !has_device(type)) {
                return fail(types_offset + i,
                            string_format("channel %zu has type %d, which is not a known channel type", i, type));
            }
            layout_.types.push_back(type);
        }
        const size_t order_offset = reader_.offset();
        for (size_t i = 0; i < n; ++i) {
            const uint8_t index = reader_.u8();
            if (index >= n) {
                return fail(order_offset + i, string_format("processing order entry %zu names channel %d, but the module "
                                                     "has %zu channels",
                                                     i, index, n));
            }
            layout_.order.push_back(index);
        }
        return true;
    }

    bool routes() {
        if (!need(1, "route count")) return false;
        const size_t count = reader_.u8();
        if (!need(3 * count, "route table")) return false;
        const size_t n = static_cast<size_t>(layout_.channel_count);
        for (size_t r = 0; r < count; ++r) {
            const size_t at = reader_.offset();
            Route route;
            route.source = reader_.u8();
            route.destination = reader_.u8();
            route.amount = reader_.u8();
            if (route.source >= n) {
                return fail(at, string_format("route %zu names channel %d, but the module has %zu channels", r,
                                       route.source, n));
            }
            // The destination is the second byte of the 3-byte route, hence at + 1 in the error.
            if (route.destination >= n) {
                return fail(at + 1, string_format("route %zu names channel %d, but the module has %zu channels", r,
                                           route.destination, n));
            }
            layout_.routes.push_back(route);
        }
        return true;
    }

    bool blocks() {
        // Blocks carry no size of their own and lie back to back, so each one's length must be
        // worked out from its type, rows and voices to find where the next starts.
        for (int i = 0; i < layout_.channel_count; ++i) {
            ChannelBlock block;
            block.type = layout_.types[i];
            block.block_offset = reader_.offset();
            if (block.type == CHANNEL_MASTER_TRACK) {
                if (!need(2, string_format("master track block of channel %d", i).c_str())) return false;
                block.row_count = reader_.u16le();
                block.row_width = 3;
                const size_t bytes = 3 * static_cast<size_t>(block.row_count);
                if (!need(bytes, string_format("master track of channel %d", i).c_str())) return false;
                block.pattern = reader_.here();
                reader_.skip(bytes);
                // A later master track replaces an earlier one.
                layout_.has_master_track = true;
                layout_.master.block_offset = block.block_offset;
                layout_.master.length = static_cast<uint16_t>(block.row_count);
                layout_.master.volume = block.pattern;
                // The columns are stored whole, one after the other: with 4 rows, volume is bytes
                // 0-3, rows per beat 4-7 and bpm 8-11.
                layout_.master.rows_per_beat = block.pattern + block.row_count;
                layout_.master.bpm = block.pattern + 2 * block.row_count;
            } else {
                if (!need(7, string_format("block header of channel %d", i).c_str())) return false;
                block.first_row = reader_.u16le();
                block.last_row = reader_.u16le();
                block.row_count = reader_.u16le();
                block.voices = reader_.u8();
                const DeviceKind& kind = *find_device_kind(block.type);  // the channel table checked the type
                // Checked before the voices set the row width. The byte sits at + 6, after three
                // 16-bit fields.
                if (block.voices > kind.max_voices) {
                    return fail(block.block_offset + 6, string_format("channel %d (%s) has %d voices; at most %d are "
                                                               "possible",
                                                               i, kind.name, block.voices, kind.max_voices));
                }
                block.row_width = row_width(block.type, block.voices);
                const size_t bytes = static_cast<size_t>(block.row_count) * block.row_width;
                if (!need(bytes, string_format("pattern of channel %d", i).c_str())) return false;
                block.pattern = reader_.here();
                reader_.skip(bytes);
            }
            layout_.channels.push_back(block);
        }
        // The blocks must use up the image exactly; leftover bytes are an error.
        if (reader_.remaining() != 0) {
            return fail(reader_.offset(),
                        string_format("%zu bytes follow the last channel block", reader_.remaining()));
        }
        return true;
    }

    // Walks the song's rows with the master track applied, as the renderer
    // will: every tempo must fit the row buffers, and the whole song must fit
    // the WAV size fields.
    bool tempo_and_length() {
        const int64_t song_rows = layout_.song_rows > 0 ? layout_.song_rows : 0;
        const MasterTrackView& master = layout_.master;
        // The clock stops applying master rows at the song's end, so a bad tempo in a master row
        // past it is not reported.
        MasterClock clock(layout_, song_rows);
        uint64_t frames = 0;
        while (clock.row() < clock.master_rows()) {
            const int64_t r = clock.row();
            clock.advance(layout_);
            // Must come before frames_per_row(): a master byte of 0 is a value, not "no change",
            // and would make it divide by zero.
            if (!tempo_fits(clock.bpm(), clock.rows_per_beat())) {
                // Points at the byte to blame, past the 2-byte length: the bpm column if this row
                // sets bpm, else rows per beat. With 4 master rows, a bpm in row 1 is at
                // block_offset + 2 + 8 + 1.
                const size_t at = master.block_offset + 2 + static_cast<size_t>(
                                      master.bpm[r] != NO_CHANGE ? 2 * master.length + r : master.length + r);
                return fail(at, tempo_message(string_format("master track row %lld sets a tempo", static_cast<long long>(r))
                                                  .c_str(),
                                              clock.bpm(), clock.rows_per_beat()));
            }
            frames += static_cast<uint64_t>(clock.frames_per_row());
        }
        // After the master rows the tempo stays put, so the rest is one product. At 125 bpm and 4
        // rows per beat a row is 2,646,000 / 500 = 5,292 frames.
        frames += static_cast<uint64_t>(song_rows - clock.master_rows()) * static_cast<uint64_t>(clock.frames_per_row());
        // A frame counts as 4 bytes, which allows 1,073,741,814 frames at most.
        if (4 * frames > WAV_DATA_LIMIT) {
            return fail(6, string_format("the song's %llu frames do not fit a WAV file (at most %llu)",
                                  static_cast<unsigned long long>(frames),
                                  static_cast<unsigned long long>(WAV_DATA_LIMIT / 4)));
        }
        layout_.total_frames = frames;
        return true;
    }

    ByteReader reader_;
    ModuleLayout& layout_;
    LoadError& error_;
};

}  // namespace

bool parse_module(std::span<const uint8_t> image, ModuleLayout& layout, LoadError& error) {
    // The parser appends to the layout's vectors, so it must start from an empty one. It is
    // emptied again on failure, to leave no half-read module behind.
    layout = ModuleLayout{};
    if (Parser(image, layout, error).parse()) return true;
    layout = ModuleLayout{};
    return false;
}

uint64_t frames_in_rows(const ModuleLayout& layout, int64_t first, int64_t end) {
    const int64_t song_rows = layout.song_rows > 0 ? layout.song_rows : 0;
    first = std::clamp<int64_t>(first, 0, song_rows);
    end = std::clamp<int64_t>(end, first, song_rows);
    // Starts at row 0 even when `first` is later, because the tempo at `first` depends on the
    // master rows before it.
    MasterClock clock(layout, end);
    uint64_t frames = 0;
    while (clock.row() < clock.master_rows()) {
        const int64_t r = clock.row();
        clock.advance(layout);
        if (r >= first) frames += static_cast<uint64_t>(clock.frames_per_row());
    }
    // Rows of the range past the master track. For rows 2 to 20 with 4 master rows, the loop
    // counts rows 2 and 3 and this gives 20 - 4 = 16.
    const int64_t plain_rows = end - std::max(first, clock.master_rows());
    // Skipped when there are no such rows, so an empty layout, whose tempo is 0, never reaches the
    // division in frames_per_row().
    if (plain_rows > 0) frames += static_cast<uint64_t>(plain_rows) * static_cast<uint64_t>(clock.frames_per_row());
    return frames;
}

std::string describe(const LoadError& error) {
    if (!error.at_offset) return error.message;
    return string_format("%s (offset %zu)", error.message.c_str(), error.offset);
}

}  // namespace zef
