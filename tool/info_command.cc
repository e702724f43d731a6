// zef info: tempo, length, channels, processing order, routes and master track.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/tables.h"
#include "song/module_format.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/module_report.h"

namespace zef::tool {

namespace {

constexpr const char* USAGE = "zef info MODULE [--json]";

constexpr const char* HELP =
    "usage: zef info MODULE [--json]\n"
    "\n"
    "Describes MODULE: its tempo, song rows and duration (with the master track's\n"
    "tempo changes applied), one line per channel (number, type, voices byte, pattern\n"
    "rows and generator window), the processing order, the routes with their amounts,\n"
    "and every change that the master track makes.\n"
    "\n"
    "A route marked 'not heard' adds nothing to the mix: its source never renders (it\n"
    "has no device, or stands only last in the order), or it sends into a channel that\n"
    "has already rendered when its source renders, so what it adds is cleared unheard.\n"
    "\n"
    "Options:\n"
    "  --json    the same as one JSON document on standard output, for scripts.\n"
    "\n"
    "Exit status: 0 success, 1 unreadable file, 2 usage error or invalid module.\n";

std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

int frames_per_row(int bpm, int rows_per_beat) { return FRAMES_PER_MINUTE / (bpm * rows_per_beat); }

// Positions 0 .. N-2 of the order are walked; the last entry never renders.
std::vector<int> visits(const ModuleLayout& layout, int channel) {
    std::vector<int> positions;
    for (int p = 0; p + 1 < static_cast<int>(layout.order.size()); ++p) {
        if (layout.order[p] == channel) positions.push_back(p);
    }
    return positions;
}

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
    const int64_t reached = std::min<int64_t>(m.length, layout.song_rows > 0 ? layout.song_rows : 0);
    int bpm = layout.bpm;
    int rows_per_beat = layout.rows_per_beat;
    for (int64_t r = 0; r < reached; ++r) {
        if (m.volume[r] == 255 && m.rows_per_beat[r] == 255 && m.bpm[r] == 255) continue;
        if (m.rows_per_beat[r] != 255) rows_per_beat = m.rows_per_beat[r];
        if (m.bpm[r] != 255) bpm = m.bpm[r];
        changes.push_back({static_cast<int>(r), m.volume[r] == 255 ? -1 : m.volume[r],
                           m.rows_per_beat[r] == 255 ? -1 : m.rows_per_beat[r], m.bpm[r] == 255 ? -1 : m.bpm[r],
                           frames_per_row(bpm, rows_per_beat)});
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

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

template <typename Container>
std::string join(const Container& values, const char* separator, int offset = 0) {
    std::string out;
    for (auto v : values) {
        if (!out.empty()) out += separator;
        out += std::to_string(static_cast<int>(v) + offset);
    }
    return out;
}

std::string json_or_null(int value) { return value < 0 ? std::string("null") : std::to_string(value); }

}  // namespace

std::string format_duration(uint64_t frames) {
    const uint64_t ms = (frames * 1000 + SAMPLE_RATE / 2) / SAMPLE_RATE;
    return format("%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
}

bool route_is_heard(const ModuleLayout& layout, int source, int destination) {
    const std::vector<int> from = visits(layout, source);
    if (from.empty() || layout.types[source] == CHANNEL_MASTER_TRACK) return false;  // the source never sends
    if (destination == 0) return true;
    const std::vector<int> into = visits(layout, destination);
    return !into.empty() && into.back() > from.front();
}

std::string order_steps(const ModuleLayout& layout, int channel) {
    const std::vector<int> positions = visits(layout, channel);
    std::string text;
    if (!positions.empty()) text = "step " + join(positions, ",", 1);
    if (channel == 0) {
        if (!text.empty()) text += ", ";
        text += "mix output";
    }
    return text.empty() ? std::string("not rendered") : text;
}

std::string info_text(const ModuleLayout& layout, const std::string& name) {
    std::string out;
    out += format("module:     %s\n", name.c_str());
    out += format("tempo:      %d bpm x %d rows per beat = %d frames per row\n", layout.bpm, layout.rows_per_beat,
                  frames_per_row(layout.bpm, layout.rows_per_beat));
    out += format("rows:       %d\n", layout.song_rows);
    out += format("duration:   %s (%llu frames at 44100 Hz, master track applied)\n",
                  format_duration(layout.total_frames).c_str(), static_cast<unsigned long long>(layout.total_frames));
    out += format("channels:   %d\n", layout.channel_count);
    out += "\n  ch  type             voices   rows  window       renders\n";
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        const ChannelBlock& block = layout.channels[ch];
        const std::string steps = order_steps(layout, ch);
        if (block.type == CHANNEL_MASTER_TRACK) {
            out += format("  %2d  %-16s %6s %6d  %-12s %s\n", ch, channel_type_name(block.type), "-", block.row_count,
                          "-", steps.c_str());
            continue;
        }
        const std::string window =
            is_generator(block.type) ? format("%d-%d", block.first_row, block.last_row) : std::string("-");
        out += format("  %2d  %-16s %6d %6d  %-12s %s\n", ch, channel_type_name(block.type), block.voices,
                      block.row_count, window.c_str(), steps.c_str());
    }
    out += "\norder:     " + join(layout.order, " ") + " (the last entry is not rendered)\n";
    out += format("routes:     %zu\n", layout.routes.size());
    for (size_t r = 0; r < layout.routes.size(); ++r) {
        const Route& route = layout.routes[r];
        out += format("  %3zu  %3d -> %-3d  amount %3d", r, route.source, route.destination, route.amount);
        if (!route_is_heard(layout, route.source, route.destination)) out += "  not heard";
        out += "\n";
    }
    const int master = master_channel(layout);
    if (master < 0) {
        out += "master:     no master track: the header tempo and volume 254 hold throughout\n";
        return out;
    }
    const std::vector<MasterChange> changes = master_changes(layout);
    out += format("master:     channel %d, length %d, %zu rows with changes\n", master, layout.master.length,
                  changes.size());
    for (const MasterChange& c : changes) {
        out += format("  row %d:", c.row);
        if (c.volume >= 0) out += format(" volume %d", c.volume);
        if (c.rows_per_beat >= 0) out += format(" rows per beat %d", c.rows_per_beat);
        if (c.bpm >= 0) out += format(" bpm %d", c.bpm);
        out += format(" (%d frames per row)\n", c.frames_per_row);
    }
    return out;
}

std::string info_json(const ModuleLayout& layout, const std::string& name) {
    std::string out = "{\n";
    out += "  \"module\": " + json_string(name) + ",\n";
    out += format("  \"bpm\": %d,\n  \"rows_per_beat\": %d,\n  \"frames_per_row\": %d,\n", layout.bpm,
                  layout.rows_per_beat, frames_per_row(layout.bpm, layout.rows_per_beat));
    out += format("  \"song_rows\": %d,\n  \"frames\": %llu,\n  \"sample_rate\": 44100,\n", layout.song_rows,
                  static_cast<unsigned long long>(layout.total_frames));
    out += format("  \"duration_seconds\": %.6f,\n", static_cast<double>(layout.total_frames) / SAMPLE_RATE);
    out += "  \"duration\": " + json_string(format_duration(layout.total_frames)) + ",\n";
    out += format("  \"channel_count\": %d,\n  \"channels\": [", layout.channel_count);
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        const ChannelBlock& block = layout.channels[ch];
        out += ch == 0 ? "\n" : ",\n";
        out += format("    {\"channel\": %d, \"type\": %d, \"type_name\": \"%s\", \"device\": ", ch, block.type,
                      channel_type_name(block.type));
        out += block.type == CHANNEL_MASTER_TRACK ? std::string("null") : json_string(device_class_name(block.type));
        if (block.type == CHANNEL_MASTER_TRACK) {
            out += format(", \"voices\": null, \"row_count\": %d, \"first_row\": null, \"last_row\": null",
                          block.row_count);
        } else {
            out += format(", \"voices\": %d, \"row_count\": %d, \"first_row\": %d, \"last_row\": %d", block.voices,
                          block.row_count, block.first_row, block.last_row);
        }
        out += format(", \"generator\": %s, \"steps\": [", is_generator(block.type) ? "true" : "false");
        out += join(visits(layout, ch), ", ", 1) + "]}";
    }
    out += "\n  ],\n  \"order\": [" + join(layout.order, ", ") + "],\n  \"routes\": [";
    for (size_t r = 0; r < layout.routes.size(); ++r) {
        const Route& route = layout.routes[r];
        out += r == 0 ? "\n" : ",\n";
        out += format("    {\"source\": %d, \"destination\": %d, \"amount\": %d, \"heard\": %s}", route.source,
                      route.destination, route.amount,
                      route_is_heard(layout, route.source, route.destination) ? "true" : "false");
    }
    out += layout.routes.empty() ? "],\n" : "\n  ],\n";
    const int master = master_channel(layout);
    if (master < 0) {
        out += "  \"master_track\": null\n}\n";
        return out;
    }
    out += format("  \"master_track\": {\"channel\": %d, \"length\": %d, \"changes\": [", master, layout.master.length);
    const std::vector<MasterChange> changes = master_changes(layout);
    for (size_t k = 0; k < changes.size(); ++k) {
        const MasterChange& c = changes[k];
        out += k == 0 ? "\n" : ",\n";
        out += format("    {\"row\": %d, \"volume\": %s, \"rows_per_beat\": %s, \"bpm\": %s, \"frames_per_row\": %d}",
                      c.row, json_or_null(c.volume).c_str(), json_or_null(c.rows_per_beat).c_str(),
                      json_or_null(c.bpm).c_str(), c.frames_per_row);
    }
    out += changes.empty() ? "]}\n}\n" : "\n  ]}\n}\n";
    return out;
}

int run_info(const Arguments& args) {
    std::string path;
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(HELP, stdout);
            return EXIT_OK;
        }
        if (arg == "--json") {
            json = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'", USAGE);
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage_error("info takes one module file", USAGE);
        }
    }
    if (path.empty()) return usage_error("no module given", USAGE);
    std::vector<uint8_t> image;
    ModuleLayout layout;
    if (const int status = read_module_layout(path, image, layout); status != EXIT_OK) return status;
    const std::string report = json ? info_json(layout, path) : info_text(layout, path);
    if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0) return standard_output_error(errno);
    return EXIT_OK;
}

}  // namespace zef::tool
