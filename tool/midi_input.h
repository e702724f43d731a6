// MIDI input for zef play: notes (on and off, with velocity) and the
// sustain pedal from the ALSA sequencer, on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zef::tool {

struct MidiMessage {
    enum Kind { NOTE_ON, NOTE_OFF, SUSTAIN } kind = NOTE_ON;
    int channel = 0;   // 0 to 15: MIDI channel 1 to 16
    int key = 0;       // 0 to 127
    int value = 0;     // velocity, or the pedal's value (64 and up: down)
};

class MidiInput {
public:
    virtual ~MidiInput() = default;
    // The sequencer's name of the port notes come in on ("zef:notes").
    virtual std::string port() const = 0;
};

// Opens a port of the ALSA sequencer and connects `source` to it (a client
// and port as `aconnect -l` names them, "24:0" or "Keystation"; empty:
// none, for other programs to connect). `handler` is called on the input's
// thread. Null with `error` set when there is no sequencer or no such port.
std::unique_ptr<MidiInput> open_midi_input(const std::string& source, std::function<void(const MidiMessage&)> handler,
                                           std::string& error);

// Keeps the keys held by the sustain pedal of each MIDI channel: a release
// while the pedal is down waits for the pedal to come up.
class Sustain {
public:
    // False when the release is held back by the pedal.
    bool release(int channel, int key);
    // The pedal; when it comes up, `released` gets each key held back.
    template <class Released>
    void pedal(int channel, bool down, Released released) {
        down_[channel] = down;
        if (down) return;
        for (int k = 0; k < 128; ++k) {
            if (held_[channel][k]) {
                held_[channel][k] = false;
                released(k);
            }
        }
    }
    void pressed(int channel, int key) { held_[channel][key] = false; }

private:
    bool down_[16] = {};
    bool held_[16][128] = {};
};

// --midi-map: "1=bass,10=3" sends MIDI channel 1 to the song channel named
// bass and 10 to channel 3 (by name or number); `map` gets the song channel
// of each MIDI channel (-1: none). MIDI channel 1 plays the selected channel
// unless mapped. False with `error` set for a malformed map or an unknown
// channel.
bool parse_midi_map(const std::string& text, const std::vector<std::string>& names, int channels, int map[16],
                    std::string& error);

}  // namespace zef::tool
