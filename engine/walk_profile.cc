// The threaded walk's profile.
#include "engine/walk_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zef::walk {

bool Profiler::asked() {
    const char* profile = std::getenv("ZEF_WALK_PROFILE");
    return profile != nullptr && profile[0] != '\0' && profile[0] != '0';
}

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
        int64_t before = path_[c];  // its own previous row
        for (int read : chains[c].reads) before = std::max(before, path_[read]);
        path_[c] = before + costs_[c][static_cast<size_t>(row)];
    }
    critical_path_ = std::max(critical_path_, path_[plan_.output_chain]);
    for (size_t c = 0; c < chains.size(); ++c) critical_path_ = std::max(critical_path_, path_[c]);
}

void Profiler::finish(const std::vector<int64_t>& busy, int threads, int32_t released) {
    for (int32_t row = 0; row < released; ++row) follow_path(row);
    const std::vector<Chain>& chains = plan_.chains;
    const double wall = static_cast<double>(nanoseconds_since(start_)) * 1e-9;
    int64_t total = 0;
    for (size_t c = 0; c < chains.size(); ++c) total += busy[c];
    for (int s = 0; s < plan_.output_stage; ++s) total += part_busy_[s].load();
    std::fprintf(stderr,
                 "walk: %d rows on %d threads, rings of %d rows: wall %.3f s, busy %.3f s, "
                 "critical path %.3f s\n",
                 rows_, threads, plan_.ring, wall, static_cast<double>(total) * 1e-9,
                 static_cast<double>(critical_path_) * 1e-9);
    std::vector<int> order(chains.size());
    for (size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return busy[a] > busy[b]; });
    for (int c : order) {
        const Chain& chain = chains[c];
        const char* what = chain.kind == Kind::RENDER ? "render" : chain.kind == Kind::PULL ? "pull" : "output";
        const int channel = chain.stage >= 0 ? plan_.stages[chain.stage].channel : 0;
        std::fprintf(stderr, "  ch %2d %-6s  busy %.3f s  idle between rows %.3f s  waits for the plan %d",
                     channel, what, static_cast<double>(busy[c]) * 1e-9,
                     static_cast<double>(idle_[c]) * 1e-9, plan_waits_[c]);
        if (chain.kind == Kind::RENDER && plan_.stages[chain.stage].parts != nullptr) {
            std::fprintf(stderr, "  helpers %.3f s", static_cast<double>(part_busy_[chain.stage].load()) * 1e-9);
        }
        std::fprintf(stderr, "\n");
    }
}

}  // namespace zef::walk
