// The terminal for `zef play`'s interface: raw keys, the alternate screen,
// whole-screen redraws without flicker, and always put back as it was.
#pragma once

#include <string>
#include <termios.h>

namespace zef::tool {

enum class Key { NONE, PAUSE, LEFT, RIGHT, UP, DOWN, MUTE, SOLO, LOOP_START, LOOP_END, LOOP, QUIT, NOTES };

class Terminal {
public:
    // Takes over the terminal on standard input and output; false (and
    // nothing changed) when they are not one.
    bool enter();
    // Puts the terminal back: also on every way out, through the destructor.
    void leave();
    ~Terminal() { leave(); }

    int columns() const;
    int lines() const;
    // Replaces the screen with `lines` (each at most columns() wide).
    void draw(const std::string& screen);
    // The keys waiting on standard input.
    std::string read_keys();

private:
    bool active_ = false;
    termios saved_{};
};

// The next key in `input` from `at` (escape sequences for the arrows).
Key next_key(const std::string& input, size_t& at);

// A key in note mode: the two rows of letters play (`semitone` above the
// base octave's C: z s x d c v g b h n j m from 0, q 2 w 3 e r 5 t 6 y 7 u i
// from 12), the rest steer.
struct NoteKey {
    enum Kind {
        NONE, NOTE, OCTAVE_DOWN, OCTAVE_UP, SHORTER, LONGER, RECORD, UNDO, COMMANDS, PAUSE, UP, DOWN, QUIT
    };
    Kind kind = NONE;
    int semitone = 0;
};
NoteKey next_note_key(const std::string& input, size_t& at);

// `text` with control characters (which could move the cursor or change
// the terminal) shown as \xNN, as every message shows them, and other
// bytes outside ASCII as '?', cut to `width` columns.
std::string printable(const std::string& text, size_t width);

}  // namespace zef::tool
