// The standalone render: banner, load, output.wav, progress bar.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "song/song.h"

namespace zef {

class AudioDevice;

// Loads as the standalone program does: opens the audio device first and
// gives up when its set-up fails. Returns null and fills `error` otherwise.
std::unique_ptr<Song> load_module(AudioDevice& audio, const void* window, std::span<const uint8_t> image,
                                  LoadError& error);

// Renders `image` into `output_name` in the current directory, printing the
// banner and the progress bar on standard output. Returns the exit status:
// 0 when the file was written, the song loaded and standard output took
// the banner, 1 otherwise (the error is on standard error; a song that failed to load still leaves a header-only
// file, an output that failed leaves any earlier file untouched).
int run_standalone(AudioDevice& audio, std::span<const uint8_t> image, const char* output_name);

}  // namespace zef
