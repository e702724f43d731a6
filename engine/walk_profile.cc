// The threaded walk's profile.
#include "engine/walk_profile.h"

#include <algorithm>
#include <cstdio>

namespace zef::walk {

// Gathers the costs the workers report per task and, once the walk ends, reduces them to totals
// and a critical path. The vectors have one slot per chain, which task() and waited_for_plan()
// fill while the walk runs; helpers add to one atomic per stage. begin() must come before the
// first task, because it sizes the cost table and sets the clock that idle times count from.
// finish() then replays the released rows through follow_path() and builds the profile that
// describe() prints.
Profiler::Profiler(const Plan& plan) : plan_(plan) {
    const size_t chains = plan.chains.size();
    costs_.assign(chains, {});
    idle_.assign(chains, 0);
    plan_waits_.assign(chains, 0);
    last_end_.assign(chains, 0);
    path_.assign(chains, 0);
    part_busy_ = std::make_unique<std::atomic<int64_t>[]>(plan.stages.size());
}

void Profiler::begin(int32_t rows) {
    start_ = Clock::now();
    rows_ = rows;
    for (std::vector<int64_t>& cost : costs_) cost.assign(static_cast<size_t>(rows), 0);
}

// The longest sequence of tasks up to this row.
void Profiler::follow_path(int32_t row) {
    const std::vector<Chain>& chains = plan_.chains;
    for (size_t c = 0; c < chains.size(); ++c) {
        // Chains stand after the chains they read, so path_[read] already covers this row. With 50
        // ns up to its own previous row, 70 ns at a chain it reads and a cost of 5 ns, the path
        // becomes 75 ns.
        int64_t before = path_[c];  // its own previous row
        for (int read : chains[c].reads) before = std::max(before, path_[read]);
        path_[c] = before + costs_[c][static_cast<size_t>(row)];
    }
    critical_path_ = std::max(critical_path_, path_[plan_.output_chain]);
    // The longest path may end in a chain other than the output's.
    for (size_t c = 0; c < chains.size(); ++c) critical_path_ = std::max(critical_path_, path_[c]);
}

WalkProfile Profiler::finish(const std::vector<int64_t>& busy, int threads, int32_t released) {
    // Rows past `released` were not planned and hold no task costs.
    for (int32_t row = 0; row < released; ++row) follow_path(row);
    const std::vector<Chain>& chains = plan_.chains;
    WalkProfile profile;
    profile.rows = rows_;
    profile.threads = threads;
    profile.ring = plan_.ring;
    profile.wall_ns = nanoseconds_since(start_);
    for (size_t c = 0; c < chains.size(); ++c) profile.busy_ns += busy[c];
    // Helpers' time is kept apart from the chains' busy time, so it is added here.
    for (int s = 0; s < plan_.output_stage; ++s) profile.busy_ns += part_busy_[s].load();
    profile.critical_path_ns = critical_path_;
    std::vector<int> order(chains.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
    // Sorts indices, not the chains, so the per-chain vectors stay aligned.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return busy[a] > busy[b]; });
    for (int c : order) {
        const Chain& chain = chains[c];
        WalkProfile::Chain line;
        line.what = chain.kind == Kind::RENDER ? "render" : chain.kind == Kind::PULL ? "pull" : "output";
        line.channel = chain.stage >= 0 ? plan_.stages[chain.stage].channel : 0;
        line.busy_ns = busy[c];
        line.idle_ns = idle_[c];
        line.plan_waits = plan_waits_[c];
        if (chain.kind == Kind::RENDER && plan_.stages[chain.stage].parts != nullptr) {
            line.helpers_ns = part_busy_[chain.stage].load();
        }
        profile.chains.push_back(line);
    }
    return profile;
}

}  // namespace zef::walk

namespace zef {

// One buffer serves each piece of text in turn; snprintf cuts a piece at 255 characters.
std::string describe(const WalkProfile& profile) {
    auto seconds = [](int64_t ns) { return static_cast<double>(ns) * 1e-9; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "walk: %d rows on %d threads, rings of %d rows: wall %.3f s, busy %.3f s, critical path %.3f s\n",
                  profile.rows, profile.threads, profile.ring, seconds(profile.wall_ns), seconds(profile.busy_ns),
                  seconds(profile.critical_path_ns));
    std::string text = line;
    for (const WalkProfile::Chain& chain : profile.chains) {
        std::snprintf(line, sizeof line, "  ch %2d %-6s  busy %.3f s  idle between rows %.3f s  waits for the plan %d",
                      chain.channel, chain.what, seconds(chain.busy_ns), seconds(chain.idle_ns), chain.plan_waits);
        text += line;
        if (chain.helpers_ns >= 0) {
            std::snprintf(line, sizeof line, "  helpers %.3f s", seconds(chain.helpers_ns));
            text += line;
        }
        text += "\n";
    }
    return text;
}

}  // namespace zef
