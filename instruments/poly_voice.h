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
    // Renders two voices in one pass over the frames: the same sums as
    // `first.render` then `second.render` (each sample gets the first voice's
    // value added before the second's), while the two voices' filter
    // recursions overlap.
    static void render_pair(PolyVoice& first, PolyVoice& second, float* buffer, int frames, float level);
    // The same renders with each frame's value (what render would add to both
    // sides of the frame) stored in `values`, frames doubles, 0 from the frame
    // at which the voice ends: for summing the voice in later, in order.
    void render_values(double* values, int frames, float level);
    static void render_pair_values(PolyVoice& first, PolyVoice& second, double* first_values, double* second_values,
                                   int frames, float level);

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
    struct Run;  // one render's derived values and hoisted state
    // Into `buffer`, or, when VALUES, each voice's frame values into its own
    // array (`buffer` then holds those of the first voice, as doubles).
    template <bool TUNES, bool VALUES>
    void render_frames(Run& run, void* out, int frames);
    template <bool A_TUNES, bool B_TUNES, bool VALUES>
    static void render_pair_frames(Run& a, PolyVoice& first, Run& b, PolyVoice& second, void* first_out,
                                   void* second_out, int frames);
    template <bool VALUES>
    static void render_pair_to(PolyVoice& first, PolyVoice& second, void* first_out, void* second_out, int frames,
                               float level);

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
    // The arguments of the filter's last tune: a tune with the same ones
    // would give the same coefficient and damping, so it is skipped.
    bool tuned_ = false;
    float tuned_cutoff_ = 0.0f;
    float tuned_resonance_ = 0.0f;
};

}  // namespace zef
