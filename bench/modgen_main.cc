// zef_modgen: writes generated modules to files, for timing and comparing
// renders across builds.
//   zef_modgen song OUT [ROWS]          a module laid out like a full song
//   zef_modgen poly CHANNELS ROWS OUT   CHANNELS poly synths into a compressor
//   zef_modgen random SEED OUT          a random module
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/module_generator.h"

namespace {

int write(const std::string& path, const zef::ModuleDescription& module) {
    const std::vector<uint8_t> image = zef::write_module(module);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return 1;
    }
    const bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "song" && argc >= 3) {
        return write(argv[2], zef::testing::song_like_module(argc > 3 ? std::atoi(argv[3]) : 3368));
    }
    if (what == "poly" && argc == 5) {
        return write(argv[4], zef::testing::poly_scaling_module(std::atoi(argv[2]), std::atoi(argv[3])));
    }
    if (what == "random" && argc == 4) {
        return write(argv[3], zef::testing::random_playable_module(std::strtoull(argv[2], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: zef_modgen song OUT [ROWS] | poly CHANNELS ROWS OUT | random SEED OUT\n");
    return 2;
}
