// Where two modules begin and end to differ, row by row: what a swap from
// one to the other can reuse of the first one's snapshots and digests.
#pragma once

#include <cstdint>

#include "format/module_layout.h"

namespace zef {

// The first song row at which two modules can sound different, for the
// purpose of reusing one's snapshots in the other: the rows before it are
// the same in both. 0 when the channels, their devices, the processing order
// or the routes differ; the song length of the shorter when nothing before
// it differs.
int32_t first_changed_row(const ModuleLayout& before, const ModuleLayout& after);
// The last song row at which two modules with the same graph (first_changed_row
// above 0) differ, the master track included; -1 when none does.
int32_t last_changed_row(const ModuleLayout& before, const ModuleLayout& after);

}  // namespace zef
