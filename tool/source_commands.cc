// zef build and zef decompile: song source to module and back.
#include <cstdio>

#include "tool/commands.h"

namespace zef::tool {

int run_build(const Arguments&) {
    std::fprintf(stderr, "zef: error: 'build' is not available in this version\n");
    return 2;
}

int run_decompile(const Arguments&) {
    std::fprintf(stderr, "zef: error: 'decompile' is not available in this version\n");
    return 2;
}

}  // namespace zef::tool
