// Stems: channel 0 (the mix before master volume) and each chosen channel's
// buffer right after its device rendered, each in one file of the main
// output's container, sample format and rate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/channel_mixer.h"
#include "export/export_sink.h"
#include "song/song.h"

namespace zef {

class StemExport : public RowSink, public MixTap {
public:
    // `channels[ch]` true: write channel ch's stem (channel 0: the master
    // stem); channels without a device are left out whatever it says.
    // Every stem is `frames` frames at 44,100 Hz before conversion, at
    // master volume 254 (unity) and without gain. A stem is named
    // NN-NAME: NAME from `names` by channel when given (a song source's
    // identifiers), else the device type; channel 0's is "master".
    bool open(const std::string& directory, const Song& song, const std::vector<bool>& channels,
              const std::vector<std::string>& names, const ExportSettings& settings, uint64_t frames);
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

    // The file names open would give the stems, the master's first.
    static std::vector<std::string> file_names(const Song& song, const std::vector<bool>& channels,
                                               const std::vector<std::string>& names, const ExportSettings& settings);

private:
    struct Stem {
        int channel;  // -1: the master mix
        std::string name;
        std::unique_ptr<OutputFile> out;
        std::unique_ptr<ExportSink> sink;
        std::vector<float> row;
        bool rendered = false;
    };

    bool add(const std::string& directory, int channel, const char* name, const ExportSettings& settings,
             uint64_t frames);

    std::vector<Stem> stems_;
    std::vector<int> slot_;
    std::vector<std::string> skipped_;
    std::string error_;
};

}  // namespace zef
