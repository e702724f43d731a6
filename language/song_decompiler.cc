// Module to song source: header, channel lines, order, routes, one track per
// channel with only the cells that change something.
#include "language/song_decompiler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "format/module_format.h"
#include "language/song_columns.h"

namespace zef {

namespace {

// Writes a module as song text in one pass over its parts: header settings, aligned channel lines,
// order, routes, then tracks. Each channel is first turned into a Pattern, a grid of bytes with
// named columns, so that master tracks and devices share the code that skips empty rows and prints
// cells. Names and patterns are built once, indexed by channel, and used by all later sections.
// Settings and rows are left out only where they equal a default or change nothing, since the text
// has to compile back to the same module.
constexpr size_t CELLS_PER_LINE = 6;  // longer rows continue on a line with the same row number
constexpr int DEFAULT_LAST_ROW = 65535;

// Quotes and backslashes get a backslash. Control characters become '_', which keeps the string on
// one line but does not preserve them; bytes from 0x80 up pass unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '_' : c;
    }
    return out + "\"";
}

std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The index tells channels of one type apart. Only a master track at channel 0 is plain "master";
// one at channel 3 is "master3".
std::vector<std::string> channel_names(const ModuleDescription& module) {
    std::vector<std::string> names;
    for (size_t i = 0; i < module.channels.size(); ++i) {
        const uint8_t type = module.channels[i].type;
        if (i == 0 && type == CHANNEL_MASTER_TRACK) {
            names.push_back("master");
        } else {
            names.push_back(channel_type_word(type) + std::to_string(i));
        }
    }
    return names;
}

// The first matching symbolic name wins; a value without one is written as a number.
std::string parameter_text(const ColumnInfo& column, uint8_t value) {
    for (const ValueName& value_name : column.value_names) {
        if (value_name.value == value) return value_name.name;
    }
    return std::to_string(value);
}

std::string note_text(uint8_t note) {
    if (note == RELEASE_BYTE) return "off";
    const std::string name = note_name(note);
    return name.empty() ? std::to_string(note) : name;
}

// The pattern of one channel as row-major cells with their columns.
struct Pattern {
    // Row k starts at k * columns.size() in cells, so cells must hold rows * columns.size() bytes
    // in the order of columns. The accessors do not check k.
    std::vector<ColumnInfo> columns;
    std::vector<uint8_t> cells;
    int rows = 0;

    const uint8_t* row(int k) const { return cells.data() + static_cast<size_t>(k) * columns.size(); }
    bool empty_row(int k) const {
        for (size_t j = 0; j < columns.size(); ++j) {
            if (row(k)[j] != empty_cell(columns[j].kind)) return false;
        }
        return true;
    }
    // One past the last row that changes anything.
    int extent() const {
        int last = rows;
        while (last > 0 && empty_row(last - 1)) --last;
        return last;
    }
};

Pattern channel_pattern(const ModuleChannel& channel) {
    Pattern pattern;
    pattern.columns = channel_columns(channel.type, channel.voices);
    // A master track is stored as three arrays, one per column, and is interleaved here into rows.
    // All three must be as long as master_volume. Device rows are already in row-major form and
    // are copied as they are.
    if (channel.type == CHANNEL_MASTER_TRACK) {
        pattern.rows = static_cast<int>(channel.master_volume.size());
        for (int k = 0; k < pattern.rows; ++k) {
            pattern.cells.push_back(channel.master_volume[k]);
            pattern.cells.push_back(channel.master_rows_per_beat[k]);
            pattern.cells.push_back(channel.master_bpm[k]);
        }
    } else {
        pattern.rows = channel.row_count;
        pattern.cells = channel.rows;
    }
    return pattern;
}

// The lines of one row: parameters by name, then the notes, bare when they
// all have names (a '.' for each empty column before the last note).
void write_row(std::string& out, const Pattern& pattern, int k, int label_width) {
    const uint8_t* row = pattern.row(k);
    std::vector<std::string> cells;
    std::vector<size_t> note_columns;
    bool all_named = true;
    for (size_t j = 0; j < pattern.columns.size(); ++j) {
        const ColumnInfo& column = pattern.columns[j];
        if (column.kind == ColumnKind::NOTE) {
            note_columns.push_back(j);
            // One byte with neither a name nor a meaning as release, such as 77 (low nibble 13),
            // switches all notes of the row to the name=value form, as in "note1=77".
            if (row[j] != NO_NOTE_BYTE && row[j] != RELEASE_BYTE && note_name(row[j]).empty()) all_named = false;
            continue;
        }
        if (row[j] != NO_CHANGE) cells.push_back(column.name + "=" + parameter_text(column, row[j]));
    }
    std::string notes;
    if (all_named) {
        // Empty columns after the last note are dropped, those before it are kept as places: the
        // bytes 65, 0, 255, 0 become "C-4 . off".
        size_t last = note_columns.size();
        while (last > 0 && row[note_columns[last - 1]] == NO_NOTE_BYTE) --last;
        for (size_t c = 0; c < last; ++c) {
            const uint8_t note = row[note_columns[c]];
            if (!notes.empty()) notes += ' ';
            notes += note == NO_NOTE_BYTE ? std::string(".") : note_text(note);
        }
    } else {
        for (size_t j : note_columns) {
            if (row[j] != NO_NOTE_BYTE) cells.push_back(pattern.columns[j].name + "=" + note_text(row[j]));
        }
    }
    std::string label = std::to_string(k);
    label = std::string(static_cast<size_t>(std::max(0, label_width - static_cast<int>(label.size()))), ' ') + label;
    size_t next = 0;
    // The body runs at least once, so a row with notes alone still gets its line. With seven named
    // cells the first line takes six, and the second takes the seventh and the bare notes.
    do {
        std::string line = "  " + label + ":";
        const size_t end = std::min(cells.size(), next + CELLS_PER_LINE);
        for (; next < end; ++next) line += " " + cells[next];
        // Bare notes count from the first note column on every line, so they
        // all go on the last line of the row.
        if (next == cells.size() && !notes.empty()) line += " " + notes;
        out += line + "\n";
    } while (next < cells.size());
}

}  // namespace

std::string decompile_module(const ModuleDescription& module, std::string_view song_name) {
    const std::vector<std::string> names = channel_names(module);
    std::string out;
    out += "# Song source written by zef decompile: one track per channel, rows that change nothing left out.\n";
    out += "song " + quoted(song_name) + "\n";
    out += "bpm " + std::to_string(module.bpm) + "\n";
    out += "rows_per_beat " + std::to_string(module.rows_per_beat) + "\n";
    out += "song_rows " + std::to_string(module.song_rows) + "\n\n";

    size_t name_width = 0;
    size_t type_width = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        name_width = std::max(name_width, names[i].size());
        type_width = std::max(type_width, std::string(channel_type_name(module.channels[i].type)).size());
    }
    std::vector<Pattern> patterns;
    for (size_t i = 0; i < module.channels.size(); ++i) {
        const ModuleChannel& channel = module.channels[i];
        patterns.push_back(channel_pattern(channel));
        const Pattern& pattern = patterns.back();
        std::string settings;
        if (channel.type != CHANNEL_MASTER_TRACK) {
            // Each setting is written only when it differs from what a channel line without it
            // means.
            if (channel.voices != default_voices(channel.type)) settings += " voices=" + std::to_string(channel.voices);
            if (channel.first_row != 0) settings += " first_row=" + std::to_string(channel.first_row);
            if (channel.last_row != DEFAULT_LAST_ROW) settings += " last_row=" + std::to_string(channel.last_row);
        }
        // The track stops at its last change, so the full length would be lost without this. A
        // pattern of 64 rows whose last change is in row 47 has extent 48 and gets rows=64.
        if (pattern.rows != pattern.extent()) settings += " rows=" + std::to_string(pattern.rows);
        std::string line = "channel " + padded(names[i], name_width) + " " + channel_type_name(channel.type);
        // The 8 is the length of "channel "; with the name, a space and the type it gives the
        // column where settings start.
        if (!settings.empty()) line = padded(line, 8 + name_width + 1 + type_width) + settings;
        out += line + "\n";
    }

    // 'order' for a list of every channel once, ending on channel 0; 'order!'
    // for anything else.
    std::vector<bool> seen(module.channels.size(), false);
    // Equal sizes, together with the loop's refusal of repeats and out-of-range indices, mean that
    // every channel occurs exactly once.
    bool permutation = module.order.size() == module.channels.size() && !module.order.empty() &&
                       module.order.back() == 0;
    for (uint8_t index : module.order) {
        if (index >= seen.size() || seen[index]) {
            permutation = false;
            break;
        }
        seen[index] = true;
    }
    out += permutation ? "\norder" : "\norder!";
    // An index beyond the channels has no name and is written as a number.
    for (uint8_t index : module.order) out += " " + (index < names.size() ? names[index] : std::to_string(index));
    out += "\n";
    if (!module.routes.empty()) out += "\n";
    for (const Route& route : module.routes) {
        // Both ends index names without a check, which relies on a valid module's routes naming
        // existing channels.
        out += "route " + names[route.source] + " -> " + names[route.destination] + " " +
               std::to_string(route.amount) + "\n";
    }

    for (size_t i = 0; i < module.channels.size(); ++i) {
        const Pattern& pattern = patterns[i];
        const int extent = pattern.extent();
        if (extent == 0) continue;
        // Sized for the largest row number written: extent 100 ends at row 99, so labels are two
        // wide.
        const int label_width = static_cast<int>(std::to_string(extent - 1).size());
        out += "\ntrack " + names[i] + "\n";
        for (int k = 0; k < extent; ++k) {
            if (!pattern.empty_row(k)) write_row(out, pattern, k, label_width);
        }
        out += "end\n";
    }
    return out;
}

}  // namespace zef
