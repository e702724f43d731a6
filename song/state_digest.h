// A 128-bit digest of everything a song's render moves on, at the start of
// a row: two songs whose digests are equal there, and whose pattern rows
// from there on are the same, sound the same from there on.
#pragma once

#include <cstdint>
#include <span>

namespace zef {

class Song;
struct ModuleLayout;
struct SongSnapshot;

struct StateDigest {
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const StateDigest&) const = default;
};

// The digest of `song`'s state (the clock, the noise cursor, every device)
// and of `mutes`, the mutes it renders with (a muted channel sends nothing
// on, so what follows it holds another state). False when a device's kind
// does not list its state: such a song is never taken as equal to another.
bool digest_song_state(const Song& song, std::span<const uint8_t> mutes, StateDigest& digest);

// The same digest of a saved state of a song with `layout`: equal to
// digest_song_state of the song when the snapshot was taken.
bool digest_snapshot(const SongSnapshot& snapshot, const ModuleLayout& layout, std::span<const uint8_t> mutes,
                     StateDigest& digest);

}  // namespace zef
