// Takes recorded in zef play's note mode, written into the song source: a
// phrase `take_N` of the notes as played, on the rows nearest to them, and a
// track block that plays it at the take's first row. The rest of the source
// stays byte for byte as it was; the file is replaced whole.
#pragma once

#include <string>
#include <vector>

namespace zef::tool {

struct TakeNote {
    int row = 0;  // of the song
    int key = 0;  // MIDI key; 48 is C-4
};

struct Take {
    std::string channel;  // the channel's name in the source
    std::vector<TakeNote> notes;  // in the order played
    int note_rows = 4;    // how long each note sounds at most
    int song_rows = 0;
    // A drum's take: the sections a hit triggers (1 tone, 2 blend, 4
    // noise), at `level`; 0 for a synth's notes.
    int drum_sections = 0;
    int level = 201;
};

// The source with the take added after its last line, or "" when the take
// has no notes. `number` is the N of take_N: the first not yet in `source`.
std::string source_with_take(const std::string& source, const Take& take, int& number);

// The row nearest to a frame `offset` frames into `row`.
int nearest_row(int row, long long offset, int frames_per_row);

// What a written take needs to be undone.
struct WrittenTake {
    std::string path;
    std::string before;  // the source as it was
    std::string after;   // as the take left it
    int number = 0;
};

// Compiles the source with the take and writes it over `path` (beside it,
// then renamed). False with `error` set (the file left as it was).
bool write_take(const std::string& path, const Take& take, WrittenTake& written, std::string& error);
// Puts the source back as it was before the take, if the file is still as
// the take left it.
bool undo_take(const WrittenTake& written, std::string& error);

}  // namespace zef::tool
