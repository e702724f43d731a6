// The threaded walk's shared renders: a device whose render splits into
// parts (SplitRender; a poly synth with many voices sounding, say) shares
// its render with idle workers. They take parts of its items and render
// them into arrays of values that the task adds in, in item order, after
// rendering the first part itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/walk_plan.h"

namespace zef::walk {

class SplitSharing {
public:
    // Room for the stages' shared renders, rows of up to `frames_capacity`
    // frames; the stages past the budget lose their parts and render in
    // their own task, as any other device. `wake` lets sleeping workers
    // know that a render waits for helpers.
    void setup(std::vector<Stage>& stages, size_t frames_capacity, std::function<void()> wake);

    // Stage `s`'s render of `frames` frames into `buffer`, shared with the
    // workers that call help meanwhile; returns what the device's render
    // returns.
    int render(int s, float* buffer, int frames);

    // Takes part of a shared render that is waiting for helpers, if any:
    // the stage whose part it rendered, or -1.
    int help();

    // Shared renders waiting for helpers.
    int open(std::memory_order order = std::memory_order_seq_cst) const { return open_splits_.load(order); }

private:
    static constexpr int MAX_PARTS = SplitRender::MAX_PARTS;

    // A render shared with idle workers: the items split into up to MAX_PARTS
    // runs; the task renders the first into its buffer, the others (taken by
    // whoever claims them first, the task itself included) go into `values`.
    struct SplitState {
        SplitRender* renderer = nullptr;
        int count = 0;
        int parts = 0;
        int bounds[MAX_PARTS + 1] = {};  // part p renders items [bounds[p], bounds[p + 1])
        int frames = 0;
        std::vector<double> values;  // the items from bounds[1] on, `frames` each
    };

    struct alignas(64) SplitClaim {
        std::atomic<uint64_t> word{0};
        std::atomic<int> left{0};  // parts claimed by others not yet rendered
    };

    void run_part(int s, int part);

    std::vector<SplitState> splits_;  // per stage
    std::unique_ptr<SplitClaim[]> split_claims_;
    std::vector<uint64_t> split_numbers_;  // per stage, the splits so far
    std::vector<int> splitting_stages_;
    std::atomic<int> open_splits_{0};
    std::function<void()> wake_;
};

}  // namespace zef::walk
