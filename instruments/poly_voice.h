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
    // The synth whose parameters and tables the voice reads.
    void attach(const PolySynth& synth) { synth_ = &synth; }

    // 255 requests the release; any other byte starts that note.
    void note(int byte);
    // Adds up to `frames` stereo frames of the voice into `buffer`; the voice
    // stops adding at the frame where its release runs out.
    // With a cache, the filter's coefficients come from it.
    bool render(float* buffer, int frames, float level, SweepCoefficients* cache = nullptr);
    // The same renders with each frame's value (what render would add to both
    // sides of the frame) stored in `values`, frames doubles, 0 from the frame
    // at which the voice ends: for summing the voice in later, in order.
    void render_values(double* values, int frames, float level, SweepCoefficients* cache = nullptr);
    // Renders `count` voices of one synth, at most GROUP, side by side: the
    // same sums as rendering each in turn (every sample gets the voices'
    // values added in the order given), or, with `values`, each voice's
    // frame values in values[i] as render_values stores them.
    static constexpr int GROUP = 4;
    static void render_group(PolyVoice* const* voices, int count, float* buffer, double* const* values, int frames,
                             float level, SweepCoefficients* cache);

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

    // The synth it reads is its owner's, not state.
    static constexpr auto state_fields() {
        using V = PolyVoice;
        return state_list(unlisted(&V::synth_), &V::increment1_, &V::phase1_, &V::increment2_, &V::phase2_,
                          &V::sweep_position_, &V::sweep_increment_, &V::pitch_factor_, &V::osc1_gain_,
                          &V::osc2_gain_, &V::base_cutoff_, &V::filter_resonance_, &V::sweep_range_, &V::envelope_,
                          &V::attack_count_, &V::decay_count_, &V::hold_count_, &V::release_count_, &V::active_,
                          &V::filter_, &V::tuned_, &V::tuned_cutoff_, &V::tuned_resonance_);
    }

private:
    struct Run;  // one render's derived values and hoisted state
    // Into `buffer`, or, when VALUES, the frame values into `out` as doubles.
    template <bool TUNES, bool VALUES>
    void render_frames(Run& run, void* out, int frames);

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
