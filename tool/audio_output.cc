// Builds without ALSA: `zef play` says how to build with audio.
#include "tool/audio_output.h"

#ifndef ZEF_HAVE_ALSA

namespace zef::tool {

bool audio_available() { return false; }

std::unique_ptr<AudioOutput> open_audio_output(const std::string&, unsigned, std::string& error) {
    error = "this zef was built without audio output; install ALSA's development files "
            "(Debian: apt-get install libasound2-dev) and build again (make render)";
    return nullptr;
}

}  // namespace zef::tool

#endif
