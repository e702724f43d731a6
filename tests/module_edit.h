// An edit of a generated module, as a user's save would make one.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "format/module_format.h"
#include "format/module_writer.h"

namespace zef::testing {

// `module` with every parameter cell of `row` changed in its generator
// channels that have that row.
inline std::vector<uint8_t> edited(ModuleDescription module, int row, std::mt19937& rng) {
    for (ModuleChannel& ch : module.channels) {
        if (!is_generator(ch.type) || ch.row_count <= row) continue;
        const size_t width = ch.rows.size() / ch.row_count;
        for (size_t j = 0; j < width; ++j) {
            if (!is_note_column(ch.type, static_cast<int>(j))) {
                ch.rows[static_cast<size_t>(row) * width + j] = static_cast<uint8_t>(rng() % 255);
            }
        }
    }
    return write_module(module);
}

}  // namespace zef::testing
