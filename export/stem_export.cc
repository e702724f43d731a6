// Stems through one ExportSink each.
#include "export/stem_export.h"

#include <algorithm>
#include <cstdio>

#include "dsp/units.h"
#include "format/module_format.h"
#include "host/output_file.h"

namespace zef {

namespace {

// Writes selected channels, and the mix for a stem with a negative channel, to separate files
// named like "05-bass.flac". open creates one output and sink per stem and maps channel numbers to
// stems through slot_. For each row, channel_rendered stores the channel buffers first, then row
// feeds every sink. At the end add_to finishes the sinks and hands the outputs to a group, or
// abandons them all if anything failed.
std::string stem_file_name(const StemChannel& stem, const ExportSettings& settings) {
    const int number = stem.channel < 0 ? 0 : stem.channel;
    std::string file = number < 10 ? "0" : "";
    file += std::to_string(number);
    file += '-';
    file += stem.name;
    file += container_info(settings.encoder.container).extension;
    return file;
}

}  // namespace

std::vector<std::string> StemExport::file_names(const std::vector<StemChannel>& channels,
                                                const ExportSettings& settings) {
    std::vector<std::string> files;
    for (const StemChannel& stem : channels) files.push_back(stem_file_name(stem, settings));
    return files;
}

bool StemExport::add(const std::string& directory, const StemChannel& channel, const ExportSettings& settings,
                     uint64_t frames) {
    const std::string file = stem_file_name(channel, settings);
    Stem stem;
    stem.channel = channel.channel;
    stem.name = file;
    // Held by pointer because the sink keeps this output's address, which must survive the move
    // into stems_ and the growth of that vector.
    stem.out = std::make_unique<OutputFile>();
    stem.sink = std::make_unique<ExportSink>();
    stem.row.assign(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES), 0.0f);
    const std::string path = directory + (directory.empty() || directory.back() == '/' ? "" : "/") + file;
    const bool ok = stem.out->open(path) && stem.sink->open(stem.out.get(), settings, frames);
    if (!ok) error_ = !stem.out->error().empty() ? stem.out->error() : stem.sink->error();
    stems_.push_back(std::move(stem));
    return ok;
}

bool StemExport::open(const std::string& directory, const std::vector<StemChannel>& channels,
                      const ExportSettings& settings, uint64_t frames) {
    // Stems keep the level they were rendered at, so a gain chosen for the mix is dropped, and no
    // figures are gathered.
    ExportSettings stem_settings = settings;
    stem_settings.gain = 1.0;
    stem_settings.measure = false;
    stem_settings.figures = false;
    for (const StemChannel& stem : channels) {
        if (stem.channel >= 0) {
            const size_t channel = static_cast<size_t>(stem.channel);
            if (channel >= slot_.size()) slot_.resize(channel + 1, -1);
            // Set before add, while the size of stems_ is still the index the new stem will get.
            slot_[channel] = static_cast<int>(stems_.size());
        }
        if (!add(directory, stem, stem_settings, frames)) return false;
    }
    return true;
}

void StemExport::channel_rendered(int channel, const float* buffer, int frames) {
    if (channel < 0 || static_cast<size_t>(channel) >= slot_.size()) return;
    const int slot = slot_[static_cast<size_t>(channel)];
    if (slot < 0) return;
    Stem& stem = stems_[static_cast<size_t>(slot)];
    std::copy_n(buffer, 2 * frames, stem.row.data());
    stem.rendered = true;
}

bool StemExport::row(int32_t row_index, const float* mix, int32_t frames, uint8_t) {
    for (Stem& stem : stems_) {
        // The buffer still holds an earlier row when the channel was not rendered for this one, so
        // it is cleared to keep old sound from repeating. Clearing the flag below makes each row
        // prove itself afresh.
        if (stem.channel >= 0 && !stem.rendered) std::fill_n(stem.row.data(), 2 * frames, 0.0f);
        stem.rendered = false;
        const float* samples = stem.channel < 0 ? mix : stem.row.data();
        // The song's master volume is ignored, for the mix stem too.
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
            // The remaining sinks are still finished; the first error is kept and decides the
            // outcome after the loop.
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
