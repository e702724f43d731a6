// The plan of the pipelined row walk.
//
// A channel's render in row r needs only its own device after row r - 1 and
// the row-r output of the channels before it in the processing order that
// send into it. So each visited channel with a device is a chain of tasks,
// one per row: it ticks its device, decides whether it is active and
// renders. A channel that receives sends has a second chain, the pull: it
// adds the sends into the channel's buffer (senders in processing order,
// each sender's routes in route-table order, exactly the order in which the
// one-thread walk adds them) as soon as the senders are done, so that the
// adding is not on the channel's own chain. A last chain pulls the sends
// into channel 0, the row's output.
//
// Each channel has a ring of buffers, one per row, and may render a row as
// soon as the chains that read its buffer are done with the row that had
// the same place in the ring. So a chain is held back only by the chains
// that read it, not by the slowest chain of the graph: two long chains that
// meet late (two synthesizers into one equalizer) may drift apart by a ring
// at every step between them.
#include "engine/walk_plan.h"

#include <algorithm>

#include "engine/graph_rules.h"

namespace zef::walk {

namespace {

// Rows in each channel's ring of buffers: enough to keep every thread busy
// along the song's chains of sends, bounded so that the buffers stay small.
// Rows too long for the budget (long rows times many channels) have rings
// of one row: no larger than the song's own channel buffers, so the walk
// takes at most about the one-thread walk's memory once more.
constexpr size_t RING_BUDGET_BYTES = 48u << 20;
constexpr int MAX_RING_ROWS = 64;

}  // namespace

bool visited_channels(const ChannelMixer& mixer, std::vector<int>& visited) {
    const int n = mixer.channel_count();
    std::vector<bool> seen(static_cast<size_t>(n), false);
    const int walked = visited_positions(mixer.order());
    for (int p = 0; p < walked; ++p) {
        const int ch = mixer.order()[p];
        if (seen[ch]) return false;
        seen[ch] = true;
        if (mixer.channel(ch).device != nullptr) visited.push_back(ch);
    }
    return true;
}

Plan make_plan(ChannelMixer& mixer, int32_t longest_row, int threads) {
    Plan plan;
    std::vector<Stage>& stages = plan.stages;
    std::vector<Chain>& chains = plan.chains;
    std::vector<int> visited;
    visited_channels(mixer, visited);
    std::vector<int> stage_of(static_cast<size_t>(mixer.channel_count()), -1);
    for (int ch : visited) {
        stage_of[ch] = static_cast<int>(stages.size());
        Stage stage;
        stage.channel = ch;
        stage.device = mixer.channel(ch).device;
        stage.activity = mixer.channel(ch).activity;
        stage.noise = stage.device->noise_user();
        stage.parts = stage.noise == nullptr ? stage.device->split_render() : nullptr;
        stage.first_row = mixer.channel(ch).first_row;
        stage.last_row = mixer.channel(ch).last_row;
        stage.muted = mixer.muted(ch);
        stages.push_back(std::move(stage));
    }
    plan.output_stage = static_cast<int>(stages.size());
    const int output_stage = plan.output_stage;
    // Senders in processing order, each one's routes in route-table
    // order; only the sends that are heard, into a channel 0 or a later
    // channel with a device to render what it receives.
    for (int s = 0; s < output_stage; ++s) {
        for (const ChannelMixer::Send& send : mixer.sends(stages[s].channel)) {
            if (!send_is_heard(mixer.order(), stages[s].channel, true, send.destination)) continue;
            std::vector<Input>* inputs = nullptr;
            std::vector<int>* senders = nullptr;
            if (send.destination == 0) {
                inputs = &plan.output_inputs;
                senders = &plan.output_senders;
            } else if (stage_of[send.destination] >= 0) {
                Stage& receiver = stages[stage_of[send.destination]];
                inputs = &receiver.inputs;
                senders = &receiver.senders;
            }
            if (inputs == nullptr) continue;
            inputs->push_back({s, send.gain});
            if (std::find(senders->begin(), senders->end(), s) == senders->end()) senders->push_back(s);
        }
    }
    plan.frames_capacity = static_cast<size_t>(std::max(longest_row, 1));
    const size_t row_bytes = (stages.size() + 1) * 2 * plan.frames_capacity * sizeof(float);
    const size_t wanted = static_cast<size_t>(std::clamp(4 * std::min(threads, MAX_RING_ROWS), 8, MAX_RING_ROWS));
    plan.ring = static_cast<int32_t>(std::clamp<size_t>(RING_BUDGET_BYTES / std::max<size_t>(row_bytes, 1), 1, wanted));
    const int32_t ring = plan.ring;
    // The chains: each stage's render, its pull first when it receives,
    // in processing order, then the output; that order is one in which
    // every chain comes after the chains it reads.
    std::vector<int>& render_chain = plan.render_chain;
    for (int s = 0; s < output_stage; ++s) {
        Stage& stage = stages[s];
        render_chain.push_back(-1);
        if (!stage.senders.empty()) {
            stage.pull_chain = static_cast<int>(chains.size());
            Chain pull{Kind::PULL, s, {}, {}};
            for (int sender : stage.senders) pull.reads.push_back(render_chain[sender]);
            chains.push_back(std::move(pull));
        }
        render_chain[s] = static_cast<int>(chains.size());
        Chain render{Kind::RENDER, s, {}, {}};
        if (stage.pull_chain >= 0) render.reads.push_back(stage.pull_chain);
        chains.push_back(std::move(render));
    }
    Chain output{Kind::OUTPUT, -1, {}, {}};
    for (int sender : plan.output_senders) output.reads.push_back(render_chain[sender]);
    plan.output_chain = static_cast<int>(chains.size());
    chains.push_back(std::move(output));
    // The readers of each stage's ring: the pulls of its receivers, the
    // output.
    std::vector<std::vector<int>> readers(stages.size());
    for (size_t c = 0; c < chains.size(); ++c) {
        if (chains[c].kind == Kind::RENDER) continue;
        for (int read : chains[c].reads) readers[chains[read].stage].push_back(static_cast<int>(c));
    }
    for (Chain& chain : chains) {
        for (int read : chain.reads) chain.waits.push_back({read, 0});
        // What overwrites a place in the ring waits for its readers and,
        // for a pull, for the render that worked in place there.
        const bool writes_ring = chain.kind == Kind::PULL || (chain.kind == Kind::RENDER && stages[chain.stage].pull_chain < 0);
        if (!writes_ring) continue;
        for (int reader : readers[chain.stage]) chain.waits.push_back({reader, ring});
        if (chain.kind == Kind::PULL) chain.waits.push_back({render_chain[chain.stage], ring});
    }
    // Pulls and the output first: they are short and free other tasks.
    for (size_t c = 0; c < chains.size(); ++c) {
        if (chains[c].kind != Kind::RENDER) plan.cheap_chains.push_back(static_cast<int>(c));
    }
    for (Stage& stage : stages) {
        if (stage.noise == nullptr) continue;
        stage.noise_user = plan.noise_users++;
    }
    return plan;
}

}  // namespace zef::walk
