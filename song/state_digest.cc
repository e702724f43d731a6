// The digest of a song's state, device kind by device kind. Every field that
// a device's save_state copies and that its later rows or renders read goes
// in; pointers (tables, the song's noise, a voice's synth) and pure caches
// (the poly synth's coefficient caches, its split scratch) stay out.
#include "song/state_digest.h"

#include <cstring>
#include <type_traits>

#include "effects/clipper.h"
#include "effects/compressor.h"
#include "effects/delay_line.h"
#include "effects/equalizer.h"
#include "effects/modulated_delay.h"
#include "effects/resonant_filter.h"
#include "effects/reverb.h"
#include "effects/stereo_delay.h"
#include "effects/wave_folder.h"
#include "instruments/drum_synth.h"
#include "instruments/mono_synth.h"
#include "instruments/poly_synth.h"
#include "instruments/poly_voice.h"
#include "song/song.h"

#ifdef ZEF_HAVE_XXHASH
#define XXH_INLINE_ALL
#include <xxhash.h>
#endif

namespace zef {

namespace {

#ifdef ZEF_HAVE_XXHASH

// XXH3, 128 bits.
class Stream {
public:
    // The XXH3 state is raw storage until it is reset, so this must come before the first update.
    Stream() { XXH3_128bits_reset(&state_); }
    void update(const void* bytes, size_t size) { XXH3_128bits_update(&state_, bytes, size); }
    StateDigest finish() {
        const XXH128_hash_t h = XXH3_128bits_digest(&state_);
        return StateDigest{h.low64, h.high64};
    }

private:
    XXH3_state_t state_;
};

#else

// Without the library: two 64-bit lanes of multiply-rotate rounds over the
// bytes in 8-byte words, each with its own primes and seed, and a final mix
// of each. Not a cryptographic hash; the inputs are not chosen against it.
class Stream {
public:
    // Bytes gather in tail_ until eight are there, and each full word goes through round. The rest
    // waits for the next call, so the digest depends on the byte sequence and not on how the calls
    // split it. With 5 bytes and then 6, the second call takes 3 to complete a word and leaves the
    // other 3 waiting.
    void update(const void* bytes, size_t size) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        length_ += size;
        while (size > 0) {
            const size_t n = std::min(size, sizeof tail_ - filled_);
            std::memcpy(tail_ + filled_, p, n);
            filled_ += n;
            p += n;
            size -= n;
            if (filled_ == sizeof tail_) {
                uint64_t word;
                // The word takes the machine's byte order, so this digest is not portable between
                // machines of different endianness.
                std::memcpy(&word, tail_, sizeof word);
                round(word);
                filled_ = 0;
            }
        }
    }
    // Call this once, as the last step: it mixes the waiting bytes into the lanes without clearing
    // them, so a second call would count them again.
    StateDigest finish() {
        if (filled_ > 0) {
            // The 1 to 7 leftover bytes are padded with zeros. The length mixed in below separates
            // an input of 3 bytes from the same 3 bytes followed by a zero, which give the same
            // word here.
            uint64_t word = 0;
            std::memcpy(&word, tail_, filled_);
            round(word);
        }
        return StateDigest{mix(a_ ^ length_, 0xFF51AFD7ED558CCDull), mix(b_ + length_, 0xC4CEB9FE1A85EC53ull)};
    }

private:
    // r must lie between 1 and 63, because a shift by 64 is undefined; round uses 31 and 27.
    static uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    // Each step can be undone (a right shift folded in by xor, or a multiplication by an odd
    // number), so two different lane values never end up equal here.
    static uint64_t mix(uint64_t x, uint64_t k) {
        x ^= x >> 33;
        x *= k;
        x ^= x >> 29;
        x *= 0x9E3779B97F4A7C15ull;
        x ^= x >> 32;
        return x;
    }
    // The lanes take in the word differently, one by addition and one by xor, so that inputs which
    // meet in one lane are unlikely to meet in the other as well.
    void round(uint64_t word) {
        a_ = rotate(a_ + word * 0xC2B2AE3D27D4EB4Full, 31) * 0x9E3779B185EBCA87ull;
        b_ = rotate(b_ ^ (word * 0x165667B19E3779F9ull), 27) * 0x85EBCA77C2B2AE63ull + 0x27D4EB2F165667C5ull;
    }

    uint64_t a_ = 0x243F6A8885A308D3ull;
    uint64_t b_ = 0x13198A2E03707344ull;
    uint64_t length_ = 0;
    uint8_t tail_[8] = {};
    size_t filled_ = 0;
};

#endif

// Collects small fields into a buffer, so that the stream sees few calls.
class Hasher {
public:
    // The argument's type decides how many bytes go in, so widening a field from one byte to four
    // changes the digest. Floats go in by their bit pattern, which makes 0.0 and -0.0 different
    // states.
    template <class T>
    void add(T value) {
        static_assert(std::is_arithmetic_v<T>, "fields go in one scalar at a time: no padding");
        // With used_ at 1020, an 8-byte value would end at 1028, past the 1024 bytes, so the
        // buffer is emptied first.
        if (used_ + sizeof value > sizeof buffer_) flush();
        std::memcpy(buffer_ + used_, &value, sizeof value);
        used_ += sizeof value;
    }
    template <class T>
    void add_all(const T* values, size_t count) {
        static_assert(std::is_arithmetic_v<T>);
        // Keeps the bytes in call order: without this flush the array would overtake the small
        // fields still waiting in the buffer. The count itself is not hashed.
        flush();
        stream_.update(values, count * sizeof(T));
    }
    StateDigest finish() {
        flush();
        return stream_.finish();
    }

private:
    void flush() {
        stream_.update(buffer_, used_);
        used_ = 0;
    }

    Stream stream_;
    // Not initialised, since only the first used_ bytes are read.
    uint8_t buffer_[1024];
    size_t used_ = 0;
};

}  // namespace

// Reads what the devices keep to themselves (a friend of each).
struct StateFields {
    static void add(Hasher& h, const StateVariableFilter& f) {
        for (float v : {f.coefficient, f.damping, f.low, f.high, f.band, f.notch, f.spare_output}) h.add(v);
    }
    // The samples go in by their place in memory, not starting from the cursor, so a device that
    // owns a line adds its cursor as well.
    static void add(Hasher& h, const DelayLine& line) { h.add_all(line.data(), line.length()); }

    static void add(Hasher& h, const MonoVoice& v) {
        h.add_all(v.params, MonoVoice::PARAM_COUNT);
        h.add(v.increment1);
        // The phases are added singly because they are doubles, as MonoVoiceFields shows, and the
        // loop below is for floats.
        h.add(v.phase1);
        h.add(v.increment2);
        h.add(v.phase2);
        for (float x : {v.sweep_position, v.sweep_increment, v.osc1_gain, v.osc2_gain, v.base_cutoff,
                        v.filter_resonance, v.sweep_range}) {
            h.add(x);
        }
        h.add(v.fade_in_count);
        h.add(v.fade_out_count);
        h.add(v.active);
        add(h, v.filter);
        h.add(v.tuned);
        h.add(v.tuned_cutoff);
        h.add(v.tuned_resonance);
    }

    static void add(Hasher& h, const PolyVoice& v) {
        // The synth pointer is left out: an address would give two equal voices in different
        // objects different digests.
        for (float x : {v.increment1_, v.phase1_, v.increment2_, v.phase2_, v.sweep_position_, v.sweep_increment_,
                        v.pitch_factor_, v.osc1_gain_, v.osc2_gain_, v.base_cutoff_, v.filter_resonance_,
                        v.sweep_range_, v.envelope_}) {
            h.add(x);
        }
        for (uint32_t x : {v.attack_count_, v.decay_count_, v.hold_count_, v.release_count_}) h.add(x);
        h.add(v.active_);
        add(h, v.filter_);
        h.add(v.tuned_);
        h.add(v.tuned_cutoff_);
        h.add(v.tuned_resonance_);
    }

    static void add(Hasher& h, const DrumSynth& d) {
        h.add_all(d.params(), DrumSynth::PARAM_COUNT);
        const DrumSynth::ToneSection& t = d.tone();
        for (float x : {t.volume, t.phase, t.sweep_position, t.sweep_step, t.decay_position, t.decay_step}) h.add(x);
        const DrumSynth::BlendSection& b = d.blend();
        for (float x : {b.volume, b.phase, b.sweep_position, b.sweep_step, b.decay_position, b.decay_step, b.mix}) {
            h.add(x);
        }
        const DrumSynth::NoiseSection& n = d.noise_section();
        for (float x : {n.volume, n.decay_position, n.decay_step}) h.add(x);
    }

    static void add(Hasher& h, const MonoSynth& m) {
        add(h, m.playing_voice());
        add(h, m.fading_voice());
        h.add(m.pending_note());
    }

    static void add(Hasher& h, const PolySynth& p) {
        h.add_all(p.params(), PolySynth::PARAM_COUNT);
        for (int c = 0; c < PolySynth::MAX_NOTE_COLUMNS; ++c) h.add(p.note_column(c));
        // The voice count goes in before the voices, since it decides how many follow: with 3
        // voices, the last loop adds 2 * 3 = 6 of them.
        h.add(p.voices());
        for (int i = 0; i < 2 * PolySynth::MAX_NOTE_COLUMNS; ++i) h.add(p.playing(i));
        for (int i = 0; i < 2 * p.voices(); ++i) add(h, p.voice(i));
    }

    static void add(Hasher& h, const StereoDelay& d) {
        for (int c = 0; c < StereoDelay::COLUMNS; ++c) h.add(d.parameter(c));
        add(h, d.left_line_);
        add(h, d.right_line_);
        h.add(d.left_cursor());
        h.add(d.right_cursor());
    }

    static void add(Hasher& h, const Reverb& r) {
        for (uint8_t x : {r.dry(), r.wet(), r.feedback(), r.tail_mix(), r.spare()}) h.add(x);
        // Each comb's cursor follows its own line, so the same samples read from another place
        // count as another state.
        for (int j = 0; j < COMB_COUNT; ++j) {
            add(h, r.lines_[j]);
            h.add(r.comb_cursor(j));
        }
    }

    static void add(Hasher& h, const ModulatedDelay& d) {
        for (uint8_t x : {d.rate(), d.depth(), d.combine_mode()}) h.add(x);
        add(h, d.line_);
        h.add(d.write_index());
        h.add(d.lfo_counter());
    }

    static void add(Hasher& h, const ResonantFilter& f) {
        for (uint8_t x : {f.mode(), f.cutoff(), f.resonance()}) h.add(x);
        add(h, f.left_filter());
        add(h, f.right_filter());
    }

    static void add(Hasher& h, const Equalizer& e) {
        for (uint8_t x : {e.low_gain(), e.mid_gain(), e.high_gain(), e.low_cutoff(), e.low_resonance(), e.mid_cutoff(),
                          e.mid_resonance(), e.high_cutoff(), e.high_resonance()}) {
            h.add(x);
        }
        add(h, e.low_filter());
        add(h, e.mid_filter());
        add(h, e.high_filter());
    }

    // The clipper, the wave folder and the compressor add parameters only, with no filter, line or
    // cursor.
    static void add(Hasher& h, const Clipper& c) {
        h.add(c.drive());
        h.add(c.clip_level());
    }
    static void add(Hasher& h, const WaveFolder& w) {
        for (uint8_t x : {w.drive(), w.threshold(), w.fold()}) h.add(x);
    }
    static void add(Hasher& h, const Compressor& c) {
        for (uint8_t x : {c.threshold(), c.ratio(), c.gain()}) h.add(x);
    }

    // False for a device of a kind not listed here.
    template <class First, class... Rest>
    static bool add_device(Hasher& h, const Device& device) {
        // The cast also matches derived classes, so a class derived from a listed one would have
        // to stand before its base in the list. The matching add overload is chosen at compile
        // time from First.
        if (const auto* d = dynamic_cast<const First*>(&device)) {
            add(h, *d);
            return true;
        }
        // Ends the recursion at compile time; a plain if would still need a call with an empty
        // type list to compile.
        if constexpr (sizeof...(Rest) > 0) {
            return add_device<Rest...>(h, device);
        } else {
            return false;
        }
    }
};

namespace {

// Records with the same fields in the same order: a field added to one of
// the originals changes its size and stops the build here, until it is
// added to the digest above too.
struct FilterFields {
    float values[7];
};
// Seven floats are 28 bytes; an eighth in the filter would make it 32 and stop the build.
static_assert(sizeof(StateVariableFilter) == sizeof(FilterFields));
struct PolyVoiceFields {
    // Present for its size alone, as the digest skips the pointer.
    const void* synth;
    // The 13 floats and 4 counts match the two loops of the PolyVoice overload.
    float values[13];
    uint32_t counts[4];
    bool active;
    StateVariableFilter filter;
    bool tuned;
    float tuned_cutoff;
    float tuned_resonance;
};
static_assert(sizeof(PolyVoice) == sizeof(PolyVoiceFields));
// The order of the members matters here: a double after a float can bring alignment padding, so
// grouping them differently could change the size.
struct MonoVoiceFields {
    uint8_t params[MonoVoice::PARAM_COUNT];
    float increment1;
    double phase1;
    float increment2;
    double phase2;
    float values[7];
    uint32_t fade_in_count;
    uint32_t fade_out_count;
    int32_t active;
    StateVariableFilter filter;
    int32_t tuned;
    uint32_t tuned_cutoff;
    uint32_t tuned_resonance;
};
static_assert(sizeof(MonoVoice) == sizeof(MonoVoiceFields));
// The 6, 7 and 3 floats are the fields that the DrumSynth overload lists for each section.
static_assert(sizeof(DrumSynth::ToneSection) == 6 * sizeof(float));
static_assert(sizeof(DrumSynth::BlendSection) == 7 * sizeof(float));
static_assert(sizeof(DrumSynth::NoiseSection) == 3 * sizeof(float));

}  // namespace

namespace {

// The clock, the noise cursor, the mutes, then each channel's type and
// device: `device_of(c)` gives channel c's device or its saved state.
template <class DeviceOf>
bool digest_state(const SongState& s, uint32_t noise_cursor, const ModuleLayout& layout,
                  std::span<const uint8_t> mutes, const DeviceOf& device_of, StateDigest& digest) {
    // song_rows is left out on purpose: restoring keeps each song's own length, so states that
    // differ only in it count as the same.
    Hasher h;
    h.add(s.bpm);
    h.add(s.rows_per_beat);
    h.add(s.frames_per_row);
    h.add(s.master_volume);
    h.add(s.row_counter);
    h.add(noise_cursor);
    // The size goes in before the bytes because add_all does not hash it.
    h.add(static_cast<uint64_t>(mutes.size()));
    h.add_all(mutes.data(), mutes.size());
    for (int c = 0; c < layout.channel_count; ++c) {
        const Device* device = device_of(c);
        // The type goes in even for a channel without a device, so that an empty channel still
        // leaves its mark in the sequence.
        h.add(layout.types[static_cast<size_t>(c)]);
        if (device == nullptr) continue;
        h.add(device->row_cursor());
        const bool known = StateFields::add_device<DrumSynth, MonoSynth, PolySynth, StereoDelay, Reverb, ModulatedDelay,
                                                   ResonantFilter, Equalizer, Clipper, WaveFolder, Compressor>(h, *device);
        // Leaves digest untouched, so the caller must not use it after a false return.
        if (!known) return false;
    }
    digest = h.finish();
    return true;
}

}  // namespace

// A live song and a snapshot go through the same digest_state, so their digests can be compared
// when the mutes are the same.
bool digest_song_state(const Song& song, std::span<const uint8_t> mutes, StateDigest& digest) {
    return digest_state(song.state(), song.noise_cursor(), song.layout(), mutes,
                        [&](int c) -> const Device* { return song.device(c); }, digest);
}

bool digest_snapshot(const SongSnapshot& snapshot, const ModuleLayout& layout, std::span<const uint8_t> mutes,
                     StateDigest& digest) {
    return digest_state(snapshot.state, snapshot.noise_cursor, layout, mutes,
                        [&](int c) -> const Device* {
                            const size_t i = static_cast<size_t>(c);
                            // Channels beyond the snapshot's device list count as having no
                            // device, which avoids reading past its end.
                            return i < snapshot.devices.size() ? snapshot.devices[i].get() : nullptr;
                        },
                        digest);
}

}  // namespace zef
