// The digest of a song's state. Each device gives the fields its kind lists
// (Device::read_state): everything that its save_state copies and that its
// later rows or renders read; pointers (tables, the song's noise, a voice's
// synth) and pure caches stay out.
#include "song/state_digest.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "engine/device.h"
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
class Hasher final : public StateReader {
public:
    template <class T>
    void add(T value) {
        static_assert(std::is_arithmetic_v<T>, "fields go in one scalar at a time: no padding");
        if (used_ + sizeof value > sizeof buffer_) flush();
        std::memcpy(buffer_ + used_, &value, sizeof value);
        used_ += sizeof value;
    }
    template <class T>
    void add_all(const T* values, size_t count) {
        static_assert(std::is_arithmetic_v<T>);
        flush();
        stream_.update(values, count * sizeof(T));
    }
    // A device's field: small ones go through the buffer, runs straight on.
    void read(const void* bytes, size_t size) override {
        if (size > sizeof buffer_ / 4) {
            flush();
            stream_.update(bytes, size);
            return;
        }
        if (used_ + size > sizeof buffer_) flush();
        std::memcpy(buffer_ + used_, bytes, size);
        used_ += size;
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

// The clock, the noise cursor, the mutes, then each channel's type and
// device: `device_of(c)` gives channel c's device or its saved state.
template <class DeviceOf>
bool digest_state(const SongState& s, uint32_t noise_cursor, const ModuleLayout& layout,
                  std::span<const uint8_t> mutes, const DeviceOf& device_of, StateDigest& digest) {
    Hasher h;
    h.add(s.bpm);
    h.add(s.rows_per_beat);
    h.add(s.frames_per_row);
    h.add(s.master_volume);
    h.add(s.row_counter);
    h.add(noise_cursor);
    h.add(static_cast<uint64_t>(mutes.size()));
    h.add_all(mutes.data(), mutes.size());
    for (int c = 0; c < layout.channel_count; ++c) {
        const Device* device = device_of(c);
        h.add(layout.types[static_cast<size_t>(c)]);
        if (device == nullptr) continue;
        if (!device->read_state(h)) return false;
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
