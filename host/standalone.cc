// The standalone program's one straight run: banner, load, file, rows, sizes.
#include "host/standalone.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/audio_device.h"
#include "host/output_file.h"
#include "host/output_sinks.h"
#include "host/progress_bar.h"
#include "render/render_loop.h"
#include "render/wav_format.h"
#include "song/song.h"

namespace zef {

namespace {

void print_banner() {
    std::printf("\n");
    std::printf(" ( ZEF-Module -> WAV                  )\n");
    std::printf(" ( Standalone version                 )\n");
    // __DATE__ is 11 characters and __TIME__ 8, so the line keeps its width.
    std::printf(" ( Built %s %s         )\n", __DATE__, __TIME__);
    std::printf("\n");
}

// Returns 1 so that a caller can use the result directly as its exit status. Standard output is
// flushed first, so the buffered banner and bar come out ahead of the error text.
int report(const char* what, const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "zef2wav: error: %s%s\n", what, message.c_str());
    return 1;
}

}  // namespace

std::unique_ptr<Song> load_module(AudioDevice& audio, const void* window, std::span<const uint8_t> image,
                                  LoadError& error) {
    // The device is set up before the image is looked at, so this failure has no byte position,
    // and the offset is marked as not applying.
    if (!open_audio_device(audio, window)) {
        error.offset = 0;
        error.at_offset = false;
        error.message = "the audio output device could not be set up";
        return nullptr;
    }
    return Song::load(image, error);
}

int run_standalone(AudioDevice& audio, std::span<const uint8_t> image, const char* output_name) {
    print_banner();
    LoadError load_error;
    std::unique_ptr<Song> song = load_module(audio, foreground_window(), image, load_error);
    std::printf(" Output file is ( %s )\n\n", output_name);
    // A standard output that takes nothing (a full disk) says why only at
    // its first write; later ones fail without a cause.
    errno = 0;
    const int console_error = std::fflush(stdout) != 0 ? (errno != 0 ? errno : EIO) : 0;

    OutputFile out;
    if (!out.open(output_name)) return report("", out.error());
    ProgressBar progress(stdout, song ? song->state().song_rows : 0);
    progress.start();
    out.write(pcm16_header(PLACEHOLDER_DATA_SIZE).data(), PCM16_HEADER_SIZE);

    WavSink writer(out, SampleFormat::PCM16);
    if (song) render_rows(*song, writer, &progress, -1, default_render_threads());

    // The sizes are known only now; a song that failed to load leaves a
    // header with no samples.
    const uint32_t data_size = static_cast<uint32_t>(4 * writer.frames_written());
    const auto header = pcm16_header(data_size);
    out.write_at(4, &header[4], 4);
    out.write_at(40, &header[40], 4);
    progress.finish();
    if (!out.commit()) return report("", out.error());
    if (!song) return report("the song could not be loaded: ", describe(load_error));
    if (console_error != 0) return report("writing standard output: ", std::strerror(console_error));
    return 0;
}

}  // namespace zef
