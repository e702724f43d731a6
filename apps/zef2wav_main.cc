// zef2wav: renders the song it carries into output.wav. Takes no arguments
// but --help and --version.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "host/audio_device.h"
#include "host/output_file.h"
#include "host/standalone.h"
#include "song/embedded_song.h"
#include "zef_build_info.h"

namespace {

// Turns the command line into one of three outcomes: a render of the embedded song, a text on
// standard output, or a usage error on standard error. main opens the standard descriptors first,
// lets run choose the outcome and its exit status, then closes standard output, where a failure
// turns success into status 1.
constexpr const char* USAGE = "usage: zef2wav [--help | --version]\n";

constexpr const char* HELP =
    "usage: zef2wav [--help | --version]\n"
    "\n"
    "Renders the song it carries into output.wav in the current directory\n"
    "(16-bit stereo PCM, 44,100 Hz), with a banner and a progress bar on\n"
    "standard output. Any other module is rendered by 'zef render'.\n"
    "\n"
    "Options:\n"
    "  --help       this text\n"
    "  --version    the version and the commit it was built from\n"
    "\n"
    "Exit status: 0 success, 1 output or load failure, 2 usage error.\n";

int run(int argc, char** argv) {
    if (argc == 1) {
        zef::AudioDevice audio;
        return zef::run_standalone(audio, std::span<const uint8_t>(zef::EMBEDDED_SONG, zef::EMBEDDED_SONG_SIZE),
                                   "output.wav");
    }
    const std::string_view first = argv[1];
    const bool help = first == "--help" || first == "-h";
    const bool version = first == "--version";
    if (argc == 2 && help) return std::fputs(HELP, stdout) < 0 ? 1 : 0;
    if (argc == 2 && version) {
        std::printf("zef2wav %s\ncommit: %s\n", ZEF_BUILD_VERSION, ZEF_BUILD_COMMIT);
        return 0;
    }
    // A valid option gets here only with argc of 3 or more, so argv[2] exists: "--help x" blames
    // x, not --help.
    const std::string_view wrong = (help || version) ? argv[2] : first;
    // The size test keeps wrong[0] from being read when the argument is empty, and makes a lone
    // "-" an unexpected argument.
    std::fprintf(stderr, "zef2wav: error: %s '%.*s'\n%s", wrong.size() > 1 && wrong[0] == '-' ? "unknown option"
                 : "unexpected argument", static_cast<int>(wrong.size()), wrong.data(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zef::open_standard_descriptors();
    const int status = run(argc, argv);
    // The banner, the bar and the help count only once they are written: a
    // full disk or a closed pipe there is a failure too.
    const int error_number = zef::close_standard_output();
    // A failure from run keeps its own status: a usage error still exits with 2.
    if (error_number != 0 && status == 0) {
        std::fprintf(stderr, "zef2wav: error: writing standard output: %s\n", std::strerror(error_number));
        return 1;
    }
    return status;
}
