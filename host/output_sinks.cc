// The output sinks.
#include "host/output_sinks.h"

#include <algorithm>
#include <cmath>

#include "dsp/tables.h"
#include "dsp/units.h"
#include "format/module_format.h"
#include "host/output_file.h"
#include "host/wav_format.h"
#include "song/song.h"

namespace zef {

WavSink::WavSink(OutputFile& out, SampleFormat format, int64_t first_row)
    : out_(out),
      format_(format),
      first_row_(first_row),
      samples_(format == SampleFormat::FLOAT32 ? 2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES) : 0),
      pcm_(format == SampleFormat::PCM16 ? 2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES) : 0) {}

bool WavSink::start(uint64_t frames) {
    if (format_ == SampleFormat::PCM16) {
        return out_.write(pcm16_header(static_cast<uint32_t>(4 * frames)).data(), PCM16_HEADER_SIZE);
    }
    return out_.write(float_header(static_cast<uint32_t>(frames)).data(), FLOAT_HEADER_SIZE);
}

bool WavSink::row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) {
    if (row_index < first_row_) return true;
    const int count = 2 * frames;
    frames_written_ += static_cast<uint64_t>(frames);
    if (format_ == SampleFormat::PCM16) {
        convert_to_pcm16(mix, pcm_.data(), count, master_volume);
        return out_.write(pcm_.data(), 2 * static_cast<size_t>(count));
    }
    convert_to_float(mix, samples_.data(), count, master_volume);
    return out_.write(samples_.data(), 4 * static_cast<size_t>(count));
}

StatsSink::StatsSink(SampleFormat format, int64_t first_row)
    : format_(format), first_row_(first_row), pcm_(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES)) {}

bool StatsSink::row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) {
    if (row_index < first_row_) return true;
    const int count = 2 * frames;
    convert_to_pcm16(mix, pcm_.data(), count, master_volume);
    clipped_ += count_pcm16_clips(mix, count, master_volume);
    const double volume = master_volume;
    for (int i = 0; i < count; ++i) {
        const double v = format_ == SampleFormat::PCM16 ? pcm_[i] / 32768.0
                                                         : static_cast<double>(mix[i]) * volume / units::UNITY_MASTER_VOLUME;
        if (v != v) {
            peak_ = INFINITY;
            continue;
        }
        peak_ = std::max(peak_, std::fabs(v));
        sum_squares_ += v * v;
    }
    samples_ += static_cast<uint64_t>(count);
    return true;
}

void StatsSink::print(std::FILE* stream, double seconds, uint64_t frames) const {
    const double audio_seconds = static_cast<double>(frames) / SAMPLE_RATE;
    const double rms = samples_ > 0 ? std::sqrt(sum_squares_ / static_cast<double>(samples_)) : 0.0;
    auto dbfs = [](double v) { return v > 0.0 ? 20.0 * std::log10(v) : -INFINITY; };
    std::fprintf(stream, "render time:    %.3f s\n", seconds);
    std::fprintf(stream, "audio:          %.3f s\n", audio_seconds);
    if (seconds > 0.0) std::fprintf(stream, "realtime:       %.1fx\n", audio_seconds / seconds);
    std::fprintf(stream, "peak:           %.6f (%.2f dBFS)\n", peak_, dbfs(peak_));
    std::fprintf(stream, "rms:            %.6f (%.2f dBFS)\n", rms, dbfs(rms));
    std::fprintf(stream, "clipped:        %llu of %llu samples\n", static_cast<unsigned long long>(clipped_),
                 static_cast<unsigned long long>(samples_));
}

StemSink::StemSink() = default;
StemSink::~StemSink() = default;

bool StemSink::open(const std::string& directory, const Song& song, uint64_t frames, int64_t first_row) {
    first_row_ = first_row;
    slot_.assign(song.layout().channel_count, -1);
    add(directory, -1, "master", frames);
    for (int ch = 0; ch < song.layout().channel_count; ++ch) {
        if (!song.has_device(ch)) continue;
        slot_[ch] = static_cast<int>(stems_.size());
        add(directory, ch, channel_type_name(song.layout().types[ch]), frames);
    }
    for (const Stem& stem : stems_) {
        if (!stem.out->error().empty()) {
            error_ = stem.out->error();
            return false;
        }
    }
    return true;
}

void StemSink::channel_rendered(int channel, const float* buffer, int frames) {
    const int slot = slot_[channel];
    if (slot < 0) return;
    std::copy_n(buffer, 2 * frames, stems_[slot].row.data());
    stems_[slot].rendered = true;
}

bool StemSink::row(int32_t row_index, const float* mix, int32_t frames, uint8_t) {
    const bool write = row_index >= first_row_;
    for (Stem& stem : stems_) {
        const float* samples = stem.channel < 0 ? mix : stem.row.data();
        if (stem.channel >= 0 && !stem.rendered) {
            std::fill_n(stem.row.data(), 2 * frames, 0.0f);
        }
        stem.rendered = false;
        if (write && !stem.out->write(samples, 8 * static_cast<size_t>(frames))) {
            error_ = stem.out->error();
            return false;
        }
    }
    return true;
}

void StemSink::add_to(OutputGroup& group) {
    for (Stem& stem : stems_) group.add(*stem.out);
}

namespace {

// A channel's stem ("03-poly-synth.wav"; -1 for the master).
std::string stem_file_name(int channel, const char* name) {
    char file[64];
    std::snprintf(file, sizeof file, "%02d-%s.wav", channel < 0 ? 0 : channel, name);
    return file;
}

}  // namespace

std::vector<std::string> StemSink::file_names(const Song& song) {
    std::vector<std::string> names = {stem_file_name(-1, "master")};
    for (int ch = 0; ch < song.layout().channel_count; ++ch) {
        if (song.has_device(ch)) names.push_back(stem_file_name(ch, channel_type_name(song.layout().types[ch])));
    }
    return names;
}

void StemSink::add(const std::string& directory, int channel, const char* name, uint64_t frames) {
    Stem stem;
    stem.channel = channel;
    stem.out = std::make_unique<OutputFile>();
    stem.row.assign(2 * static_cast<size_t>(CHANNEL_BUFFER_FRAMES), 0.0f);
    if (stem.out->open(directory + "/" + stem_file_name(channel, name))) {
        stem.out->write(float_header(static_cast<uint32_t>(frames)).data(), FLOAT_HEADER_SIZE);
    }
    stems_.push_back(std::move(stem));
}

bool FanOut::row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) {
    for (RowSink* sink : sinks_) {
        if (!sink->row(row_index, mix, frames, master_volume)) return false;
    }
    return true;
}

}  // namespace zef
