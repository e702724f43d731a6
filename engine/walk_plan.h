// The threaded walk's plan: the visited channels as stages, the chains of
// tasks that render and pull them, what each chain waits for, and the rings
// of row buffers between them. Made once per walk from the mixer's graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/capabilities.h"
#include "engine/channel_mixer.h"

namespace zef::walk {

struct Input {
    int stage;  // sender
    float gain;
};

struct Stage {
    int channel;
    Device* device;
    NoiseUser* noise;     // the device's, or null
    SplitRender* parts;   // the device's, or null
    Activity activity;
    int32_t first_row;
    int32_t last_row;
    bool muted;
    std::vector<Input> inputs;    // in the one-thread walk's order of adds
    std::vector<int> senders;     // distinct sender stages
    int pull_chain = -1;          // the chain that pulls its sends, if any
    int noise_user = -1;          // its place among the noise users, if one
};

// What a chain's tasks do: render stage `stage`, pull its sends, or pull the
// sends into the output.
enum class Kind { RENDER, PULL, OUTPUT };

// A chain waits for chain `chain` to have done row r - `lag` before it does
// row r.
struct Wait {
    int chain;
    int32_t lag;
};

struct Chain {
    Kind kind;
    int stage;                // the stage rendered or pulled into; -1 for the output
    std::vector<Wait> waits;  // beyond its own previous row
    std::vector<int> reads;   // the chains whose row it reads (for the critical path)
};

struct Plan {
    std::vector<Stage> stages;  // the visited channels with a device, in processing order
    int output_stage = 0;       // the output's place among the rings: after every stage
    std::vector<Input> output_inputs;
    std::vector<int> output_senders;
    std::vector<Chain> chains;     // every chain after the chains it reads
    std::vector<int> render_chain;  // per stage
    int output_chain = 0;
    std::vector<int> cheap_chains;  // pulls and the output
    int noise_users = 0;           // stages whose device draws noise
    size_t frames_capacity = 0;    // frames of each row buffer
    int32_t ring = 0;              // rows in each ring

    // The place of `stage`'s row `row` in the rings (the output's too, as
    // stage output_stage).
    size_t place(int stage, int32_t row) const {
        return static_cast<size_t>(stage) * static_cast<size_t>(ring) + static_cast<size_t>(row % ring);
    }
};

// The visited channels that have a device, in processing order, or none when
// a channel is visited twice.
bool visited_channels(const ChannelMixer& mixer, std::vector<int>& visited);

// The plan of a walk over `mixer` on `threads` workers, rows of up to
// `longest_row` frames. Only for graphs for which serial_walk_reason is null.
Plan make_plan(ChannelMixer& mixer, int32_t longest_row, int threads);

}  // namespace zef::walk
