// The module report: zef info's text and JSON, zef graph's DOT.
#include "report/module_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dsp/tables.h"
#include "engine/graph_rules.h"
#include "format/master_clock.h"
#include "format/module_format.h"
#include "format/string_format.h"

namespace zef {

namespace {

// Describes a module layout in three forms: text for reading, JSON, and a DOT graph. All three
// take the render steps from order_steps or the visits behind it, and whether a route is heard
// from route_is_heard, so they agree with each other. The text and the JSON also list the master
// track's changes, found by running a MasterClock over the song. The output is put together by
// hand as strings, so names from outside pass through the JSON or DOT escaping first.
struct MasterChange {
    int row;
    int volume;  // -1: no change
    int rows_per_beat;
    int bpm;
    int frames_per_row;  // in force from this row on
};

// The master track rows that change something and are reached by the song.
std::vector<MasterChange> master_changes(const ModuleLayout& layout) {
    std::vector<MasterChange> changes;
    if (!layout.has_master_track) return changes;
    const MasterTrackView& m = layout.master;
    // Widens the byte to int so that -1 can stand for "no change" beside the stored values, 0
    // included.
    const auto stored = [](uint8_t byte) { return byte == NO_CHANGE ? -1 : byte; };
    // The loop has no step of its own: advance() in the body moves the clock. A negative song_rows
    // is taken as 0.
    for (MasterClock clock(layout, std::max<int64_t>(layout.song_rows, 0)); clock.row() < clock.master_rows();) {
        // Read before advance(), because the stored bytes belong to the row the clock is about to
        // process.
        const int64_t r = clock.row();
        clock.advance(layout);
        if (!clock.changed()) continue;
        changes.push_back({static_cast<int>(r), stored(m.volume[r]), stored(m.rows_per_beat[r]), stored(m.bpm[r]),
                           clock.frames_per_row()});
    }
    return changes;
}

// The master track's channel: the last type-0 channel (a later one replaces
// an earlier one), or -1.
int master_channel(const ModuleLayout& layout) {
    int channel = -1;
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        if (layout.types[ch] == CHANNEL_MASTER_TRACK) channel = ch;
    }
    return channel;
}

// The length of the UTF-8 sequence at text[at], or 0 when the bytes there
// are not one (overlong forms, surrogates and code points past U+10FFFF
// included).
size_t utf8_length(const std::string& text, size_t at) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    // Starts at C2: C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes
    // that cannot lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be an overlong form of a shorter sequence; ED followed
        // by more than 9F would be a surrogate, as ED A0 80 is U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 begins at U+10000, the first code point that needs four bytes; F4 8F ends at
        // U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length test has to come first: it stops the evaluation before byte(1) reads past the end
    // of a cut-off sequence.
    if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
}

// A JSON string: quotes, backslashes and control characters escaped, and a
// byte that is not part of valid UTF-8 (a file name may hold any byte) as
// U+FFFD, so that the document stays valid.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    // No step in the loop head: a valid sequence advances by its length, any other byte by one.
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = utf8_length(text, at);
            if (length == 0) {
                out += "\\ufffd";
                // Moves on by a single byte, so that good text after a broken sequence is kept.
                // The bytes E2 82 41 give two replacement characters and then "A".
                ++at;
            } else {
                out.append(text, at, length);
                at += length;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += string_format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out + "\"";
}

// Goes through int so that byte values print as numbers, not characters. The offset is added to
// each value: positions 0 and 2 with offset 1 give "1,3". An empty container gives an empty text,
// with no separator.
template <typename Container>
std::string join(const Container& values, const char* separator, int offset = 0) {
    std::string out;
    for (auto v : values) {
        if (!out.empty()) out += separator;
        out += std::to_string(static_cast<int>(v) + offset);
    }
    return out;
}

// Takes the -1 that master_changes stores for "no change" to null; 0 is a real value and prints as
// 0.
std::string json_or_null(int value) { return value < 0 ? std::string("null") : std::to_string(value); }

// Text for inside a DOT double-quoted string: quotes and backslashes
// escaped, control characters dropped.
std::string dot_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // The loop variable is unsigned, so the bytes of UTF-8 text are above 0x20 and pass
        // through unchanged.
        if (c >= 0x20) out += static_cast<char>(c);
    }
    return out;
}

// The master track is tested first, then the generators; the last colour is for whatever type
// remains.
const char* fill_colour(uint8_t type) {
    if (type == CHANNEL_MASTER_TRACK) return "#e0e0e0";
    if (is_generator(type)) return "#ffd8a8";
    return "#c5dcf5";
}

}  // namespace

// Rounds to the nearest millisecond once and splits the result, so the seconds cannot show as 60.
// At 44100 frames per second, 22 frames round to 0 ms and 23 to 1 ms. Minutes are not carried into
// hours: an hour reads "60:00.000".
std::string format_duration(uint64_t frames) {
    const uint64_t ms = (frames * 1000 + SAMPLE_RATE / 2) / SAMPLE_RATE;
    return string_format("%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
}

// Asks the shared graph rule whether a send counts, given the processing order and whether the
// source has a device. The source indexes the types directly, so it must be a channel of this
// layout.
bool route_is_heard(const ModuleLayout& layout, int source, int destination) {
    return send_is_heard(layout.order, source, has_device(layout.types[source]), destination);
}

// Turns the positions in the order into steps counted from 1: a channel at positions 2 and 5 reads
// "step 3,6". Channel 0 is also the mix output, so it has a text even without a step. graph_dot
// compares the result with "not rendered", so that wording must change in both places.
std::string order_steps(const ModuleLayout& layout, int channel) {
    const std::vector<int> positions = visits(layout.order, channel);
    std::string text;
    if (!positions.empty()) text = "step " + join(positions, ",", 1);
    if (channel == 0) {
        if (!text.empty()) text += ", ";
        text += "mix output";
    }
    return text.empty() ? std::string("not rendered") : text;
}

// One table row per channel and one line per route, then the master track part, which ends early
// when there is no such track.
std::string info_text(const ModuleLayout& layout, const std::string& name) {
    std::string out;
    out += string_format("module:     %s\n", name.c_str());
    out += string_format("tempo:      %d bpm x %d rows per beat = %d frames per row\n", layout.bpm, layout.rows_per_beat,
                  MasterClock(layout).frames_per_row());
    out += string_format("rows:       %d\n", layout.song_rows);
    out += string_format("duration:   %s (%llu frames at 44100 Hz, master track applied)\n",
                  format_duration(layout.total_frames).c_str(), static_cast<unsigned long long>(layout.total_frames));
    out += string_format("channels:   %d\n", layout.channel_count);
    out += "\n  ch  type             voices   rows  window       renders\n";
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        const ChannelBlock& block = layout.channels[ch];
        const std::string steps = order_steps(layout, ch);
        // The master track has no voices or window to show, so it prints dashes, with a %6s that
        // keeps the columns in line with the numeric %6d below.
        if (block.type == CHANNEL_MASTER_TRACK) {
            out += string_format("  %2d  %-16s %6s %6d  %-12s %s\n", ch, channel_type_name(block.type), "-", block.row_count,
                          "-", steps.c_str());
            continue;
        }
        // The row window is shown for generators alone; other devices get a dash here, while the
        // JSON gives first_row and last_row for them too.
        const std::string window =
            is_generator(block.type) ? string_format("%d-%d", block.first_row, block.last_row) : std::string("-");
        out += string_format("  %2d  %-16s %6d %6d  %-12s %s\n", ch, channel_type_name(block.type), block.voices,
                      block.row_count, window.c_str(), steps.c_str());
    }
    out += "\norder:     " + join(layout.order, " ") + " (the last entry is not rendered)\n";
    out += string_format("routes:     %zu\n", layout.routes.size());
    for (size_t r = 0; r < layout.routes.size(); ++r) {
        const Route& route = layout.routes[r];
        out += string_format("  %3zu  %3d -> %-3d  amount %3d", r, route.source, route.destination, route.amount);
        if (!route_is_heard(layout, route.source, route.destination)) out += "  not heard";
        out += "\n";
    }
    const int master = master_channel(layout);
    if (master < 0) {
        out += "master:     no master track: the header tempo and volume 254 hold throughout\n";
        return out;
    }
    const std::vector<MasterChange> changes = master_changes(layout);
    out += string_format("master:     channel %d, length %d, %zu rows with changes\n", master, layout.master.length,
                  changes.size());
    for (const MasterChange& c : changes) {
        out += string_format("  row %d:", c.row);
        // Values at -1 were not set in this row and are left out. The frames per row close each
        // line, since they show the tempo that results from the row.
        if (c.volume >= 0) out += string_format(" volume %d", c.volume);
        if (c.rows_per_beat >= 0) out += string_format(" rows per beat %d", c.rows_per_beat);
        if (c.bpm >= 0) out += string_format(" bpm %d", c.bpm);
        out += string_format(" (%d frames per row)\n", c.frames_per_row);
    }
    return out;
}

// Holds the facts of info_text for programs to read. Missing values are written as null and not
// left out, so each channel and each change has the same keys.
std::string info_json(const ModuleLayout& layout, const std::string& name) {
    std::string out = "{\n";
    out += "  \"module\": " + json_string(name) + ",\n";
    out += string_format("  \"bpm\": %d,\n  \"rows_per_beat\": %d,\n  \"frames_per_row\": %d,\n", layout.bpm,
                  layout.rows_per_beat, MasterClock(layout).frames_per_row());
    out += string_format("  \"song_rows\": %d,\n  \"frames\": %llu,\n  \"sample_rate\": 44100,\n", layout.song_rows,
                  static_cast<unsigned long long>(layout.total_frames));
    out += string_format("  \"duration_seconds\": %.6f,\n", static_cast<double>(layout.total_frames) / SAMPLE_RATE);
    out += "  \"duration\": " + json_string(format_duration(layout.total_frames)) + ",\n";
    out += string_format("  \"channel_count\": %d,\n  \"channels\": [", layout.channel_count);
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        const ChannelBlock& block = layout.channels[ch];
        // The comma goes before each entry but the first, which leaves no trailing comma, since
        // JSON does not allow one.
        out += ch == 0 ? "\n" : ",\n";
        out += string_format("    {\"channel\": %d, \"type\": %d, \"type_name\": \"%s\", \"device\": ", ch, block.type,
                      channel_type_name(block.type));
        out += block.type == CHANNEL_MASTER_TRACK ? std::string("null") : json_string(device_class_name(block.type));
        if (block.type == CHANNEL_MASTER_TRACK) {
            out += string_format(", \"voices\": null, \"row_count\": %d, \"first_row\": null, \"last_row\": null",
                          block.row_count);
        } else {
            out += string_format(", \"voices\": %d, \"row_count\": %d, \"first_row\": %d, \"last_row\": %d", block.voices,
                          block.row_count, block.first_row, block.last_row);
        }
        out += string_format(", \"generator\": %s, \"steps\": [", is_generator(block.type) ? "true" : "false");
        // Steps count from 1 as in the text form; a channel outside the order gets an empty list.
        // Channel 0's role as mix output is not stated here.
        out += join(visits(layout.order, ch), ", ", 1) + "]}";
    }
    out += "\n  ],\n  \"order\": [" + join(layout.order, ", ") + "],\n  \"routes\": [";
    for (size_t r = 0; r < layout.routes.size(); ++r) {
        const Route& route = layout.routes[r];
        out += r == 0 ? "\n" : ",\n";
        out += string_format("    {\"source\": %d, \"destination\": %d, \"amount\": %d, \"heard\": %s}", route.source,
                      route.destination, route.amount,
                      route_is_heard(layout, route.source, route.destination) ? "true" : "false");
    }
    // With no routes the bracket closes on the same line as it opened, giving "[]".
    out += layout.routes.empty() ? "],\n" : "\n  ],\n";
    const int master = master_channel(layout);
    if (master < 0) {
        out += "  \"master_track\": null\n}\n";
        return out;
    }
    out += string_format("  \"master_track\": {\"channel\": %d, \"length\": %d, \"changes\": [", master, layout.master.length);
    const std::vector<MasterChange> changes = master_changes(layout);
    for (size_t k = 0; k < changes.size(); ++k) {
        const MasterChange& c = changes[k];
        out += k == 0 ? "\n" : ",\n";
        out += string_format("    {\"row\": %d, \"volume\": %s, \"rows_per_beat\": %s, \"bpm\": %s, \"frames_per_row\": %d}",
                      c.row, json_or_null(c.volume).c_str(), json_or_null(c.rows_per_beat).c_str(),
                      json_or_null(c.bpm).c_str(), c.frames_per_row);
    }
    // Closes the change list, the master track object and the document, in that order.
    out += changes.empty() ? "]}\n}\n" : "\n  ]}\n}\n";
    return out;
}

// Nodes are called c0, c1 and so on by channel index, and the routes refer to them by that.
// Channel names appear in labels only, so empty or repeated names cannot break or merge nodes.
std::string graph_dot(const ModuleLayout& layout, const std::string& name,
                      const std::vector<std::string>& channel_names) {
    std::string out = "digraph zef {\n";
    out += "  graph [rankdir=LR, fontname=\"Helvetica\", fontsize=12, labelloc=t, label=\"" +
           dot_escape(name + string_format(": %d channels, %zu routes; 'step' is the place in the processing order",
                                    layout.channel_count, layout.routes.size())) +
           "\"];\n";
    out += "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\", fontsize=10];\n";
    out += "  edge [fontname=\"Helvetica\", fontsize=9];\n";
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        const uint8_t type = layout.types[ch];
        const std::string steps = order_steps(layout, ch);
        // Two lines: DOT reads \n inside a label as a line break.
        const bool named = static_cast<size_t>(ch) < channel_names.size() && !channel_names[ch].empty();
        // The name is escaped here, once; escaping the finished label again would double the
        // backslashes and spoil its line break.
        const std::string title = named ? dot_escape(channel_names[ch]) + " (" + channel_type_name(type) + ")"
                                        : std::string(channel_type_name(type));
        std::string attributes = string_format("label=\"%d: %s\\n", ch, title.c_str()) + steps +
                                 "\", fillcolor=\"" + fill_colour(type) + "\"";
        // The style is given in full because a node's own style replaces the default set above;
        // "dashed" alone would lose the rounded, filled box. Channels without a device are not
        // marked.
        if (steps == "not rendered" && has_device(type)) attributes += ", style=\"rounded,filled,dashed\"";
        out += string_format("  c%d [", ch) + attributes + "];\n";
    }
    // One edge per route, so two sends between the same channels are drawn as two edges, each with
    // its own amount.
    for (const Route& route : layout.routes) {
        out += string_format("  c%d -> c%d [label=\"%d\"", route.source, route.destination, route.amount);
        if (!route_is_heard(layout, route.source, route.destination)) {
            out += ", style=dashed, color=\"#cc0000\", fontcolor=\"#cc0000\", tooltip=\"not heard\"";
        }
        out += "];\n";
    }
    out += "}\n";
    return out;
}

}  // namespace zef
