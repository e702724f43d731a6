// Stems: the mix before master volume and chosen channels' buffers right
// after their devices rendered (silence in rows in which they did not),
// each in one file of the main output's container, sample format and rate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/channel_mixer.h"
#include "export/export_sink.h"

namespace zef {

// One stem: a channel's buffer (-1: the master mix) and the name in its
// file name, NN-NAME.
struct StemChannel {
    int channel;
    std::string name;
};

class StemExport : public RowSink, public MixTap {
public:
    // A stem for each of `channels` in DIRECTORY, NN-NAME and the
    // container's extension (NN the channel's number, 00 for the master).
    // Every stem is `frames` frames at 44,100 Hz before conversion, at
    // master volume 254 (unity) and without gain.
    bool open(const std::string& directory, const std::vector<StemChannel>& channels, const ExportSettings& settings,
              uint64_t frames);
    void channel_rendered(int channel, const float* buffer, int frames) override;
    bool row(int32_t row_index, const float* mix, int32_t frames, uint8_t master_volume) override;
    // Finishes every stem's encoding and puts it into `group`, which
    // commits them with the command's other outputs, all or none; with
    // `skip_silent`, a stem that never left silence is removed instead,
    // and its name kept in skipped(). False (every stem removed) when an
    // encoding failed.
    bool add_to(OutputGroup& group, bool skip_silent);
    const std::vector<std::string>& skipped() const { return skipped_; }
    const std::string& error() const { return error_; }

    // The file names open gives the stems.
    static std::vector<std::string> file_names(const std::vector<StemChannel>& channels,
                                               const ExportSettings& settings);

private:
    struct Stem {
        int channel;  // -1: the master mix
        std::string name;
        std::unique_ptr<OutputFile> out;
        std::unique_ptr<ExportSink> sink;
        std::vector<float> row;
        bool rendered = false;
    };

    bool add(const std::string& directory, const StemChannel& channel, const ExportSettings& settings,
             uint64_t frames);

    std::vector<Stem> stems_;
    std::vector<int> slot_;
    std::vector<std::string> skipped_;
    std::string error_;
};

}  // namespace zef
