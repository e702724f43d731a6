// Stems through one ExportSink each.
#include "export/stem_export.h"

#include <algorithm>
#include <cstdio>

#include "dsp/units.h"
#include "format/module_format.h"
#include "host/output_file.h"

namespace zef {

namespace {

std::string stem_file_name(int channel, const char* name, const ExportSettings& settings) {
    std::string file = channel < 10 ? "0" : "";
    file += std::to_string(channel < 0 ? 0 : channel);
    file += '-';
    file += name;
    file += container_info(settings.encoder.container).extension;
    return file;
}

// Calls `stem(channel, name)` for each stem open makes, in its order.
template <typename Each>
void for_each_stem(const Song& song, const std::vector<bool>& channels, const std::vector<std::string>& names,
                   Each stem) {
    const ModuleLayout& layout = song.layout();
    auto chosen = [&](int ch) { return ch < static_cast<int>(channels.size()) && channels[static_cast<size_t>(ch)]; };
    if (chosen(0) && !stem(-1, "master")) return;
    for (int ch = 0; ch < layout.channel_count; ++ch) {
        if (!song.has_device(ch) || !chosen(ch)) continue;
        const char* name = static_cast<size_t>(ch) < names.size() ? names[static_cast<size_t>(ch)].c_str()
                                                                  : channel_type_name(layout.types[ch]);
        if (!stem(ch, name)) return;
    }
}

}  // namespace

std::vector<std::string> StemExport::file_names(const Song& song, const std::vector<bool>& channels,
                                                const std::vector<std::string>& names,
                                                const ExportSettings& settings) {
    std::vector<std::string> files;
    for_each_stem(song, channels, names, [&](int channel, const char* name) {
        files.push_back(stem_file_name(channel, name, settings));
        return true;
    });
    return files;
}

bool StemExport::add(const std::string& directory, int channel, const char* name, const ExportSettings& settings,
                     uint64_t frames) {
    const std::string file = stem_file_name(channel, name, settings);
    Stem stem;
    stem.channel = channel;
    stem.name = file;
    stem.out = std::make_unique<OutputFile>();
    stem.sink = std::make_unique<ExportSink>();
    stem.row.assign(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES), 0.0f);
    const std::string path = directory + (directory.empty() || directory.back() == '/' ? "" : "/") + file;
    const bool ok = stem.out->open(path) && stem.sink->open(stem.out.get(), settings, frames);
    if (!ok) error_ = !stem.out->error().empty() ? stem.out->error() : stem.sink->error();
    stems_.push_back(std::move(stem));
    return ok;
}

bool StemExport::open(const std::string& directory, const Song& song, const std::vector<bool>& channels,
                      const std::vector<std::string>& names, const ExportSettings& settings, uint64_t frames) {
    ExportSettings stem_settings = settings;
    stem_settings.gain = 1.0;
    stem_settings.measure = false;
    slot_.assign(static_cast<size_t>(song.layout().channel_count), -1);
    bool ok = true;
    for_each_stem(song, channels, names, [&](int channel, const char* name) {
        if (channel >= 0) slot_[static_cast<size_t>(channel)] = static_cast<int>(stems_.size());
        ok = add(directory, channel, name, stem_settings, frames);
        return ok;
    });
    return ok;
}

void StemExport::channel_rendered(int channel, const float* buffer, int frames) {
    const int slot = slot_[static_cast<size_t>(channel)];
    if (slot < 0) return;
    Stem& stem = stems_[static_cast<size_t>(slot)];
    std::copy_n(buffer, 2 * frames, stem.row.data());
    stem.rendered = true;
}

bool StemExport::row(int32_t row_index, const float* mix, int32_t frames, uint8_t) {
    for (Stem& stem : stems_) {
        if (stem.channel >= 0 && !stem.rendered) std::fill_n(stem.row.data(), 2 * frames, 0.0f);
        stem.rendered = false;
        const float* samples = stem.channel < 0 ? mix : stem.row.data();
        if (!stem.sink->row(row_index, samples, frames, units::UNITY_MASTER_VOLUME)) {
            error_ = stem.sink->error();
            return false;
        }
    }
    return true;
}

bool StemExport::add_to(OutputGroup& group, bool skip_silent) {
    for (Stem& stem : stems_) {
        if (!stem.sink->finish()) {
            if (error_.empty()) error_ = stem.sink->error();
            continue;
        }
        if (skip_silent && !stem.sink->heard()) {
            stem.out->abandon();
            skipped_.push_back(stem.name);
            continue;
        }
        group.add(*stem.out);
    }
    if (!error_.empty()) {
        for (Stem& stem : stems_) stem.out->abandon();
        return false;
    }
    return true;
}

}  // namespace zef
