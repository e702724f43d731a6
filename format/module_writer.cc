// Serialises a module description into the little-endian image format.
#include "format/module_writer.h"

#include "format/module_format.h"

namespace zef {

namespace {

// Converts between a ModuleDescription, which owns its data, and the module image. write_module
// emits the fields in the order in which the parser reads them, low byte first, and
// describe_module fills a description from a parsed layout. Patterns change shape on the way: a
// description keeps them row by row, the image column by column, so the two functions transpose in
// opposite directions. Describing a layout from parse_module and writing it again gives the same
// image.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Low byte first: 0x12345678 goes out as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}

}  // namespace

std::vector<uint8_t> write_module(const ModuleDescription& module) {
    std::vector<uint8_t> out(MODULE_MAGIC, MODULE_MAGIC + 4);
    out.push_back(module.bpm);
    out.push_back(module.rows_per_beat);
    put_u32(out, static_cast<uint32_t>(module.song_rows));
    out.push_back(static_cast<uint8_t>(module.channels.size()));
    // All the types come first, then the order; the blocks follow the routes in this same channel
    // order, which is how a reader pairs them with their types.
    for (const ModuleChannel& channel : module.channels) out.push_back(channel.type);
    for (uint8_t index : module.order) out.push_back(index);
    out.push_back(static_cast<uint8_t>(module.routes.size()));
    for (const Route& route : module.routes) {
        out.push_back(route.source);
        out.push_back(route.destination);
        out.push_back(route.amount);
    }
    for (const ModuleChannel& channel : module.channels) {
        if (channel.type == CHANNEL_MASTER_TRACK) {
            // The volume column sets the length for all three. The others must be as long, since a
            // reader finds them at length and 2 * length.
            const size_t length = channel.master_volume.size();
            put_u16(out, static_cast<uint16_t>(length));
            out.insert(out.end(), channel.master_volume.begin(), channel.master_volume.end());
            out.insert(out.end(), channel.master_rows_per_beat.begin(), channel.master_rows_per_beat.end());
            out.insert(out.end(), channel.master_bpm.begin(), channel.master_bpm.end());
            continue;
        }
        if (!has_device(channel.type)) continue;
        put_u16(out, channel.first_row);
        put_u16(out, channel.last_row);
        put_u16(out, channel.row_count);
        out.push_back(channel.voices);
        const int width = row_width(channel.type, channel.voices);
        for (int j = 0; j < width; ++j) {
            for (int k = 0; k < channel.row_count; ++k) {
                // With width 3 and 4 rows, row 2 of column 1 is read from rows[2 * 3 + 1 = 7] and
                // lands at byte 1 * 4 + 2 = 6 of the pattern.
                out.push_back(channel.rows[static_cast<size_t>(k) * width + j]);
            }
        }
    }
    return out;
}

ModuleDescription describe_module(const ModuleLayout& layout) {
    ModuleDescription module;
    module.bpm = layout.bpm;
    module.rows_per_beat = layout.rows_per_beat;
    module.song_rows = layout.song_rows;
    module.order = layout.order;
    module.routes = layout.routes;
    for (const ChannelBlock& block : layout.channels) {
        ModuleChannel channel;
        channel.type = block.type;
        if (block.type == CHANNEL_MASTER_TRACK) {
            // The three master columns are a column-major pattern of width 3.
            const size_t length = static_cast<size_t>(block.row_count);
            // The columns are copied out of the image, so the description does not depend on it
            // afterwards.
            channel.master_volume.assign(block.pattern, block.pattern + length);
            channel.master_rows_per_beat.assign(block.pattern + length, block.pattern + 2 * length);
            channel.master_bpm.assign(block.pattern + 2 * length, block.pattern + 3 * length);
        } else if (has_device(block.type)) {
            // These casts lose nothing for a parsed layout, whose values were read from 16-bit
            // fields and a byte.
            channel.first_row = static_cast<uint16_t>(block.first_row);
            channel.last_row = static_cast<uint16_t>(block.last_row);
            channel.row_count = static_cast<uint16_t>(block.row_count);
            channel.voices = static_cast<uint8_t>(block.voices);
            channel.rows.resize(static_cast<size_t>(block.row_count) * block.row_width);
            for (int j = 0; j < block.row_width; ++j) {
                for (int k = 0; k < block.row_count; ++k) {
                    // The reverse of the loop in write_module: pattern byte 6 goes back to rows[7]
                    // in the same 3 by 4 case.
                    channel.rows[static_cast<size_t>(k) * block.row_width + j] =
                        block.pattern[static_cast<size_t>(j) * block.row_count + k];
                }
            }
        }
        module.channels.push_back(std::move(channel));
    }
    return module;
}

}  // namespace zef
