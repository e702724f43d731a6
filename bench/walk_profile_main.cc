// zef_walk_profile: where a threaded render's time goes. Renders a module
// (the embedded song by default) on THREADS threads RUNS times and prints
// each walk's profile: its wall time, the busy time of all its tasks and
// its critical path (the longest sequence of tasks, each after its chain's
// previous row and the chains it reads: what bounds the walk however many
// threads), then each chain's busy and idle time, busiest first.
//   zef_walk_profile [MODULE] [THREADS] [RUNS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "engine/parallel_walk.h"
#include "engine/row_sink.h"
#include "format/module_layout.h"
#include "render/render_loop.h"
#include "song/embedded_song.h"
#include "song/song.h"

namespace {

class Discard final : public zef::RowSink {
public:
    bool row(int32_t, const float*, int32_t, uint8_t) override { return true; }
};

class Printed final : public zef::WalkObserver {
public:
    void walk_done(const zef::WalkProfile& profile) override { std::fputs(zef::describe(profile).c_str(), stdout); }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> file;
    std::span<const uint8_t> image(zef::EMBEDDED_SONG, zef::EMBEDDED_SONG_SIZE);
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zef_walk_profile: cannot open %s\n", argv[1]);
            return 1;
        }
        file.assign(std::istreambuf_iterator<char>(in), {});
        image = file;
    }
    const int threads = argc > 2 ? std::atoi(argv[2]) : zef::default_render_threads();
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    Printed printed;
    zef::WalkOptions walk;
    walk.threads = threads;
    walk.observer = &printed;
    for (int run = 0; run < runs; ++run) {
        zef::LoadError error;
        std::unique_ptr<zef::Song> song = zef::Song::load(image, error);
        if (!song) {
            std::fprintf(stderr, "zef_walk_profile: %s\n", zef::describe(error).c_str());
            return 1;
        }
        if (const char* reason = zef::serial_walk_reason(*song)) {
            std::fprintf(stderr, "zef_walk_profile: the module takes the one-thread walk: %s\n", reason);
            return 1;
        }
        Discard discard;
        zef::render_rows(*song, discard, nullptr, -1, walk);
    }
    return 0;
}
