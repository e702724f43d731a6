// zef2wav: renders the song it carries into output.wav. Takes no arguments.
#include <span>

#include "host/audio_device.h"
#include "host/output_file.h"
#include "host/standalone.h"
#include "song/embedded_song.h"

int main() {
    zef::open_standard_descriptors();
    zef::AudioDevice audio;
    return zef::run_standalone(audio, std::span<const uint8_t>(zef::EMBEDDED_SONG, zef::EMBEDDED_SONG_SIZE),
                               "output.wav");
}
