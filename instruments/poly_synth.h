// The polyphonic synthesizer (channel type 7): 17 shared sound parameters
// and one note column per voice pair.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/tables.h"
#include "engine/capabilities.h"
#include "engine/device.h"
#include "engine/device_kind.h"
#include "instruments/poly_voice.h"
#include "instruments/voice_lanes.h"

namespace zef {

class PolySynth final : public DeviceWithState<PolySynth>, public SplitRender {
public:
    // Channel type 7.
    static const DeviceKind KIND;

    enum Param : int {
        PITCH = 0,
        WAVE1 = 1,
        WAVE2 = 2,
        VOLUME1 = 3,
        VOLUME2 = 4,
        DETUNE = 5,
        ATTACK = 6,
        DECAY = 7,
        SUSTAIN = 8,
        HOLD = 9,
        RELEASE = 10,
        FILTER_MODE = 11,
        CUTOFF = 12,
        RESONANCE = 13,
        SWEEP_TIME = 14,
        SWEEP_SHAPE = 15,
        SWEEP_DEPTH = 16,
        PARAM_COUNT = 17,
    };
    static constexpr int MAX_NOTE_COLUMNS = 10;
    static constexpr int ROW_STRIDE = PARAM_COUNT + MAX_NOTE_COLUMNS;  // 27

    // `pattern`: row_count * (17 + voices) column-major bytes. `voices` is the
    // number of note columns, 0 to 10 (the loader refuses more; a larger value
    // is limited to 10 here).
    PolySynth(int row_count, const uint8_t* pattern, int voices, const DeviceContext& context);

    void tick() override;
    int render(float* buffer, int frames, float level) override;
    // A live note on one note column, allocated as a row's note there; the
    // other columns keep what they hold.
    int live_columns() const override { return voices_; }
    void play_live(int column, int note, int level) override;

    // render in three steps, so that two threads can share one: begin_split
    // clears the buffer and lists the playing voices in index order (the
    // count is returned); render_voices renders voices [from, to) of the
    // list, into the buffer, or, with `values`, each into its own `frames`
    // doubles; end_split adds the values of voices [from, count) in order,
    // sample by sample after the voices before them, refreshes the playing
    // flags and returns what render returns. Voices of disjoint ranges may
    // render at the same time.
    int begin_split(float* buffer, int frames, int* playing);
    // `cache` serves the filter tunes of the voices rendered: renders at the
    // same time need caches of their own (coefficient_cache() for one).
    void render_voices(const int* playing, int from, int to, float* buffer, double* values, int frames, float level,
                       SweepCoefficients& cache);
    SweepCoefficients& coefficient_cache() { return coefficients_; }
    int end_split(float* buffer, int frames, int count, int from, const double* values) override;

    // The split over the playing voices, in groups that render side by
    // side; none without note columns.
    SplitRender* split_render() override;
    int split_group() const override { return PolyVoice::GROUP; }
    int split_capacity() const override { return 2 * voices_; }
    int begin_split(float* buffer, int frames) override { return begin_split(buffer, frames, split_playing_); }
    void render_part(int part, int from, int to, float* buffer, double* values, int frames, float level) override;

    // Whether the voices render side by side in vector lanes: where the
    // processor can, unless turned off (the result is the same either way).
    bool voice_lanes() const { return voice_lanes_; }
    void set_voice_lanes(bool on) { voice_lanes_ = on && voice_lanes_supported(); }

    // Read by the voices.
    const uint8_t* params() const { return params_; }
    const PitchTable& pitch_table() const { return pitch_table_; }
    const WaveTable& wave_table() const { return *wave_; }
    const CurveTable& curve_table() const { return *curve_; }

    int voices() const { return voices_; }
    uint8_t note_column(int c) const { return note_columns_[c]; }
    bool playing(int i) const { return playing_[i]; }
    const PolyVoice& voice(int i) const { return voice_pool_[i]; }

    // The voices of a copy read the copy's parameters.
    NoBindings bindings() const { return {}; }
    void rebind(NoBindings);

    // The voice lanes setting changes no result; the coefficient caches,
    // the split's scratch and the tables are not state.
    static constexpr auto state_fields() {
        using P = PolySynth;
        return state_list(state_base<DeviceWithState>, state_base<SplitRender>, &P::params_, &P::note_columns_,
                          &P::voices_, &P::playing_, &P::voice_pool_, unlisted(&P::pitch_table_), unlisted(&P::wave_),
                          unlisted(&P::curve_), unlisted(&P::voice_lanes_), unlisted(&P::coefficients_),
                          unlisted(&P::split_playing_), unlisted(&P::part_caches_));
    }

private:
    // Voices point at their synth: only save_state and restore_state copy a
    // synth, and they point the copied voices at the copy (rebind).
    friend class DeviceWithState<PolySynth>;
    PolySynth(const PolySynth&) = default;
    PolySynth& operator=(const PolySynth&) = default;

    void allocate_notes();

    uint8_t params_[PARAM_COUNT] = {};
    uint8_t note_columns_[MAX_NOTE_COLUMNS] = {};
    int voices_;
    bool playing_[2 * MAX_NOTE_COLUMNS] = {};
    std::vector<PolyVoice> voice_pool_;
    PitchTable pitch_table_;
    const WaveTable* wave_;
    const CurveTable* curve_;
    bool voice_lanes_ = voice_lanes_supported();
    SweepCoefficients coefficients_;
    int split_playing_[2 * MAX_NOTE_COLUMNS] = {};
    std::vector<SweepCoefficients> part_caches_;  // parts 1 on; made by split_render
};

}  // namespace zef
