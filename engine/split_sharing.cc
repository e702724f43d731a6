// The threaded walk's shared renders.
#include "engine/split_sharing.h"

#include <algorithm>
#include <thread>

#include "dsp/tables.h"
#include "engine/walk_clock.h"

namespace zef::walk {

namespace {

// Room for the shared renders of the devices that split (each holds all but
// the first group of its items for a whole row); the devices past it render
// in their own task, as any other device.
constexpr size_t SPLIT_BUDGET_BYTES = 48u << 20;

// The claims on a split: the split's number, its parts and the next part
// to take, in one word, so that a claim on a split that has ended fails.
constexpr uint64_t claim_word(uint64_t split, int parts, int next) {
    return (split << 32) | (static_cast<uint64_t>(parts) << 16) | static_cast<uint64_t>(next);
}

}  // namespace

void SplitSharing::setup(std::vector<Stage>& stages, size_t frames_capacity, std::function<void()> wake) {
    wake_ = std::move(wake);
    splits_.resize(stages.size());
    split_numbers_.assign(stages.size(), 0);
    split_claims_ = std::make_unique<SplitClaim[]>(stages.size());
    size_t split_bytes = 0;
    for (size_t s = 0; s < stages.size(); ++s) {
        Stage& stage = stages[s];
        if (stage.parts == nullptr) continue;
        const size_t values = static_cast<size_t>(stage.parts->split_capacity()) * frames_capacity;
        split_bytes += values * sizeof(double);
        if (split_bytes > SPLIT_BUDGET_BYTES) {
            stage.parts = nullptr;
            continue;
        }
        splits_[s].renderer = stage.parts;
        splits_[s].values.assign(values, 0.0);
        splitting_stages_.push_back(static_cast<int>(s));
    }
}

void SplitSharing::run_part(int s, int part) {
    SplitState& split = splits_[s];
    const size_t stride = static_cast<size_t>(split.frames);
    double* values = split.values.data() + static_cast<size_t>(split.bounds[part] - split.bounds[1]) * stride;
    split.renderer->render_part(part, split.bounds[part], split.bounds[part + 1], nullptr, values, split.frames, LEVEL);
}

// A render split into up to MAX_PARTS runs of its items, shared with
// idle workers.
int SplitSharing::render(int s, float* buffer, int frames) {
    SplitState& split = splits_[s];
    SplitRender& renderer = *split.renderer;
    const int count = renderer.begin_split(buffer, frames);
    // Whole groups per part: a group renders side by side in about the
    // time of one item.
    const int group = std::max(renderer.split_group(), 1);
    const int parts = std::min((count + group - 1) / group, MAX_PARTS);
    if (parts < 2) {
        renderer.render_part(0, 0, count, buffer, nullptr, frames, LEVEL);
        return renderer.end_split(buffer, frames, count, count, nullptr);
    }
    split.count = count;
    split.parts = parts;
    split.frames = frames;
    for (int p = 0; p < parts; ++p) split.bounds[p] = std::min(p * group, count);
    split.bounds[parts] = count;
    SplitClaim& claim = split_claims_[s];
    const uint64_t number = ++split_numbers_[s];
    claim.left.store(0, std::memory_order_relaxed);
    claim.word.store(claim_word(number, parts, 1), std::memory_order_release);
    open_splits_.fetch_add(1);
    wake_();
    renderer.render_part(0, 0, split.bounds[1], buffer, nullptr, frames, LEVEL);
    // Then the parts nobody took, and a wait for the others: they are
    // rendering, so it is short.
    int taken_here = 0;
    while (true) {
        uint64_t word = claim.word.load(std::memory_order_acquire);
        const int next = static_cast<int>(word & 0xffff);
        if (next >= parts) break;
        if (!claim.word.compare_exchange_strong(word, word + 1, std::memory_order_acq_rel)) continue;
        run_part(s, next);
        ++taken_here;
    }
    open_splits_.fetch_sub(1);
    // The helpers took (parts - 1 - taken_here) parts; each counts down once done.
    const int helpers = parts - 1 - taken_here;
    for (int i = 1; claim.left.load(std::memory_order_acquire) + helpers > 0; ++i) {
        if (i % 256 == 0) std::this_thread::yield();
        else spin_pause();
    }
    return renderer.end_split(buffer, frames, count, split.bounds[1], split.values.data());
}

int SplitSharing::help() {
    if (open_splits_.load(std::memory_order_relaxed) == 0) return -1;
    for (int s : splitting_stages_) {
        SplitClaim& claim = split_claims_[s];
        uint64_t word = claim.word.load(std::memory_order_acquire);
        const int parts = static_cast<int>((word >> 16) & 0xffff);
        const int next = static_cast<int>(word & 0xffff);
        if (next >= parts) continue;
        if (!claim.word.compare_exchange_strong(word, word + 1, std::memory_order_acq_rel)) continue;
        try {
            run_part(s, next);
        } catch (...) {
            claim.left.fetch_sub(1, std::memory_order_release);  // the task need not wait for it
            throw;
        }
        claim.left.fetch_sub(1, std::memory_order_release);
        return s;
    }
    return -1;
}

}  // namespace zef::walk
