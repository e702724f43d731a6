// A song source made from fuzz bytes, shaped like the songs the language is
// for: phrases of wide rows played many times over, phrases in phrases,
// ramps over thousands of rows, repeats that overlap, on many channels. A few
// hundred bytes make sources that reach the compiler's limits (the cells it
// may write, the rows of a channel, the nesting of phrases), which bytes
// mutated at random seldom do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zef::fuzz {

class SongForms {
public:
    SongForms(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    std::string source() {
        std::string out;
        const int rows_per_beat = 1 + byte() % 16;
        const int bpm = 30 + byte() % 226;
        out += "bpm " + std::to_string(bpm) + "\nrows_per_beat " + std::to_string(rows_per_beat) + "\n";
        static const char* const SONG_ROWS[] = {"", "song_rows 16\n", "song_rows 65535\n", "song_rows 100000\n",
                                                "song_rows -5\n", "song_rows 0\n", "song_rows 1000\n", ""};
        out += SONG_ROWS[byte() % 8];
        out += "channel master master-track\n";
        channels_ = 1 + byte() % 12;
        for (int c = 1; c <= channels_; ++c) {
            const int voices = 1 + byte() % 10;
            out += "channel c" + std::to_string(c) + (byte() % 16 == 0 ? " drum-synth" : " poly-synth voices=" + std::to_string(voices)) +
                   (byte() % 8 == 0 ? " rows=" + std::to_string(row()) : "") + "\nroute c" + std::to_string(c) +
                   " -> master\n";
        }
        phrases_ = byte() % 6;
        for (int p = 0; p < phrases_; ++p) {
            const int length = 1 + row();
            out += "phrase p" + std::to_string(p) + " length=" + std::to_string(length) + "\n";
            block(out, p, length);
            out += "end\n";
        }
        for (int c = 1; c <= channels_ && !done(); ++c) {
            out += "track c" + std::to_string(c) + "\n";
            block(out, -1, 65535);
            out += "end\n";
        }
        if (byte() % 4 == 0) {
            out += "track master\n  0: volume=200\n";
            if (byte() % 2) out += "  ramp bpm=" + std::to_string(30 + byte() % 200) + ".." + std::to_string(30 + byte() % 200) +
                                   " rows=0.." + std::to_string(1 + row()) + "\n";
            out += "end\n";
        }
        return out;
    }

private:
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // A row number, often one at an edge.
    int row() {
        static const int EDGES[] = {0, 1, 15, 16, 31, 64, 1000, 65534};
        const uint8_t b = byte();
        if (b < 128) return EDGES[b % 8];
        return ((b & 0x7f) << 8 | byte()) % 65535;
    }

    int count() {
        static const int COUNTS[] = {1, 2, 3, 31, 100, 1000, 10000, 65535};
        return COUNTS[byte() % 8];
    }

    void cells(std::string& out) {
        static const char* const NAMES[] = {"cutoff", "resonance", "volume1", "pitch", "release", "sweep_depth",
                                            "detune", "note1"};
        static const char* const NOTES[] = {"C-4", "off", ".", "A-9", "B-15", "C-0", "F#3", "Bb2"};
        const int n = 1 + byte() % 40;
        for (int i = 0; i < n; ++i) {
            const uint8_t b = byte();
            if (b % 3 == 0 && i == n - 1) {
                out += std::string(" ") + NOTES[b / 3 % 8];  // one bare note, after the named cells
            } else {
                out += std::string(" ") + NAMES[b % 8] + "=" + (b % 8 == 7 ? NOTES[b / 8 % 8] : std::to_string(byte() % 255));
            }
        }
    }

    // The items of a phrase (`self` its number, of `length` rows) or a
    // track (self -1).
    void block(std::string& out, int self, int length) {
        const int items = 1 + byte() % 6;
        for (int i = 0; i < items && !done(); ++i) {
            switch (byte() % 5) {
                case 0:
                case 1:
                    out += "  " + std::to_string(row() % length) + ":";
                    cells(out);
                    out += "\n";
                    break;
                case 2: {
                    if (phrases_ == 0) break;
                    // Mostly a later phrase, so that phrases nest rather than loop.
                    const int target = self < 0 ? byte() % phrases_ : self + 1 + byte() % (phrases_ - self);
                    out += "  play p" + std::to_string(target % phrases_);
                    if (byte() % 2) out += " at=" + std::to_string(row() % length);
                    out += " x" + std::to_string(count());
                    if (byte() % 3 == 0) out += " every=" + std::to_string(1 + byte() % 64);
                    if (byte() % 4 == 0) out += " transpose=" + std::to_string(static_cast<int>(byte() % 25) - 12);
                    if (byte() % 4 == 0) out += " column=" + std::to_string(1 + byte() % 3);
                    out += "\n";
                    break;
                }
                case 3: {
                    const int first = row() % length;
                    const int last = first + 1 + row() % std::max(1, length - first);
                    out += std::string("  ramp ") + (byte() % 2 ? "cutoff" : "resonance") + "=" +
                           std::to_string(byte() % 255) + ".." + std::to_string(byte() % 255) + " rows=" +
                           std::to_string(first) + ".." + std::to_string(last);
                    if (byte() % 2) out += " every=" + std::to_string(1 + byte() % 16);
                    out += "\n";
                    break;
                }
                default:
                    out += "  rest " + std::to_string(row()) + "\n";
                    break;
            }
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    int channels_ = 0;
    int phrases_ = 0;
};

}  // namespace zef::fuzz
