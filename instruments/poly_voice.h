// One voice of a PolySynth: two oscillators, a swept state-variable filter
// and an attack-decay-hold-release envelope driven by frame counters.
#pragma once

#include <cstdint>

#include "dsp/state_variable_filter.h"

namespace zef {

class PolySynth;

class PolyVoice {
public:
    explicit PolyVoice(const PolySynth& synth) : synth_(&synth) {}

    // 255 requests the release; any other byte starts that note.
    void note(int byte);
    // Adds up to `frames` stereo frames of the voice into `buffer`; the voice
    // stops adding at the frame where its release runs out.
    bool render(float* buffer, int frames, float level);

    bool active() const { return active_; }

    float increment1() const { return increment1_; }
    float increment2() const { return increment2_; }
    float phase1() const { return phase1_; }
    float phase2() const { return phase2_; }
    float sweep_position() const { return sweep_position_; }
    float envelope() const { return envelope_; }
    uint32_t attack_count() const { return attack_count_; }
    uint32_t decay_count() const { return decay_count_; }
    uint32_t hold_count() const { return hold_count_; }
    uint32_t release_count() const { return release_count_; }
    const StateVariableFilter& filter() const { return filter_; }

private:
    const PolySynth* synth_;
    float increment1_ = 0.0f;
    float phase1_ = 0.0f;
    float increment2_ = 0.0f;
    float phase2_ = 0.0f;
    float sweep_position_ = 0.0f;
    float sweep_increment_ = 0.0f;
    float pitch_factor_ = 0.0f;
    float osc1_gain_ = 0.0f;
    float osc2_gain_ = 0.0f;
    float base_cutoff_ = 0.0f;
    float filter_resonance_ = 0.0f;
    float sweep_range_ = 0.0f;
    float envelope_ = 0.0f;
    uint32_t attack_count_ = 0;
    uint32_t decay_count_ = 0;
    uint32_t hold_count_ = 0;
    uint32_t release_count_ = 0;
    bool active_ = false;
    StateVariableFilter filter_;
};

}  // namespace zef
