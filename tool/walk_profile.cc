// The threaded walk as zef render runs it.
#include "tool/walk_profile.h"

#include <cstdio>
#include <cstdlib>

#include "host/render_loop.h"

namespace zef::tool {

namespace {

class PrintedProfile final : public WalkObserver {
public:
    void walk_done(const WalkProfile& profile) override { std::fputs(describe(profile).c_str(), stderr); }
};

bool profile_asked() {
    const char* profile = std::getenv("ZEF_WALK_PROFILE");
    return profile != nullptr && profile[0] != '\0' && profile[0] != '0';
}

}  // namespace

WalkOptions render_walk(int threads) {
    // Stateless: one printer serves every walk.
    static PrintedProfile printer;
    WalkOptions walk;
    walk.threads = threads > 0 ? threads : default_render_threads();
    if (profile_asked()) walk.observer = &printer;
    return walk;
}

}  // namespace zef::tool
