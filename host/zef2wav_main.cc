// The standalone program: renders the song it carries into output.wav.
#include <cstdio>
#include <span>

#include "host/audio_device.h"
#include "host/output_file.h"
#include "host/progress_bar.h"
#include "host/render_loop.h"
#include "host/wav_format.h"
#include "song/embedded_song.h"
#include "song/song.h"

namespace {

constexpr const char* OUTPUT_NAME = "output.wav";

void print_banner() {
    std::printf("\n");
    std::printf(" ( ZEF-Module -> WAV                  )\n");
    std::printf(" ( Standalone version                 )\n");
    std::printf(" ( Built %s %s         )\n", __DATE__, __TIME__);
    std::printf("\n");
}

}  // namespace

int main() {
    using namespace zef;
    print_banner();
    // Declared before the song, so it is destroyed after it.
    AudioDevice audio;
    LoadError load_error;
    // A null song does not end the run here: the output file is still made with a header and no
    // samples, and the load error is reported last.
    std::unique_ptr<Song> song =
        load_module(audio, foreground_window(), std::span<const uint8_t>(EMBEDDED_SONG, EMBEDDED_SONG_SIZE),
                    load_error);
    std::printf(" Output file is ( %s )\n\n", OUTPUT_NAME);

    OutputFile out;
    // Ends the run before the bar is drawn; a load error, if there was one too, goes unreported.
    if (!out.open(OUTPUT_NAME)) {
        std::fflush(stdout);
        std::fprintf(stderr, "zef2wav: error: %s\n", out.error().c_str());
        return 1;
    }
    ProgressBar progress(stdout, song ? song->state().song_rows : 0);
    progress.start();
    // The temporary header array lives until the end of this statement, so its data pointer stays
    // valid during the write.
    out.write(pcm16_header(PLACEHOLDER_DATA_SIZE).data(), PCM16_HEADER_SIZE);

    Pcm16Writer writer(out);
    // The defaults apply: no row limit, one thread and no capture, so the rows take the serial
    // walk.
    if (song) render_rows(*song, writer, &progress);

    // The sizes are known only now; a song that failed to load leaves a
    // header with no samples.
    const uint32_t data_size = static_cast<uint32_t>(4 * writer.frames_written());
    const auto header = pcm16_header(data_size);
    // Replaces the placeholder sizes in place, which has to happen before commit.
    out.write_at(4, &header[4], 4);
    out.write_at(40, &header[40], 4);
    progress.finish();
    const bool written = out.commit();
    if (!written) {
        std::fprintf(stderr, "zef2wav: error: %s\n", out.error().c_str());
        return 1;
    }
    // Checked after commit, so the file is in place even though the exit status is 1.
    if (!song) {
        std::fprintf(stderr, "zef2wav: error: the song could not be loaded: %s\n", describe(load_error).c_str());
        return 1;
    }
    return 0;
}
