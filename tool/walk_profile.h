// The threaded walk as zef render runs it.
#pragma once

#include "engine/parallel_walk.h"

namespace zef::tool {

// The walk's options for `--threads N` (0: one per core). With
// ZEF_WALK_PROFILE=1 in the environment, each threaded walk prints its
// chains' busy times and its critical path on the standard error as it
// ends.
WalkOptions render_walk(int threads);

}  // namespace zef::tool
