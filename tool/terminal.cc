// Plain VT100 escape sequences: every terminal emulator of today reads them.
#include "tool/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace zef::tool {

namespace {

void write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

bool Terminal::enter() {
    if (active_ || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
    termios raw = saved_;
    // Keys one at a time, unechoed; Ctrl-C arrives as a key (the interface
    // quits on it and puts the terminal back).
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
    active_ = true;
    // The alternate screen, the cursor hidden.
    write_all("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
    return true;
}

void Terminal::leave() {
    if (!active_) return;
    active_ = false;
    write_all("\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

int Terminal::columns() const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

int Terminal::lines() const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return 24;
    return size.ws_row;
}

void Terminal::draw(const std::string& screen) {
    // One write: home, each line over the old one (erasing the rest of it),
    // then the rest of the screen erased. Nothing is cleared first, so
    // nothing flickers.
    std::string out = "\x1b[H";
    size_t start = 0;
    bool first = true;
    while (start <= screen.size()) {
        size_t end = screen.find('\n', start);
        if (end == std::string::npos) end = screen.size();
        if (!first) out += "\r\n";
        first = false;
        out.append(screen, start, end - start);
        out += "\x1b[K";
        start = end + 1;
    }
    out += "\x1b[J";
    write_all(out);
}

std::string Terminal::read_keys() {
    std::string keys;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        keys.append(buffer, static_cast<size_t>(n));
    }
    return keys;
}

Key next_key(const std::string& input, size_t& at) {
    const char c = input[at++];
    switch (c) {
        case ' ': return Key::PAUSE;
        case 'm': case 'M': return Key::MUTE;
        case 's': case 'S': return Key::SOLO;
        case '[': return Key::LOOP_START;
        case ']': return Key::LOOP_END;
        case 'l': case 'L': return Key::LOOP;
        case 'q': case 'Q': case 3: return Key::QUIT;  // 3: Ctrl-C
        case 'k': case 'K': return Key::NOTES;
        case '\x1b':
            // ESC [ X or ESC O X: the arrows in normal and application mode.
            if (at + 1 < input.size() && (input[at] == '[' || input[at] == 'O')) {
                const char arrow = input[at + 1];
                at += 2;
                switch (arrow) {
                    case 'A': return Key::UP;
                    case 'B': return Key::DOWN;
                    case 'C': return Key::RIGHT;
                    case 'D': return Key::LEFT;
                    default: return Key::NONE;
                }
            }
            return Key::NONE;
        default: return Key::NONE;
    }
}

NoteKey next_note_key(const std::string& input, size_t& at) {
    static constexpr const char LOWER[] = "zsxdcvgbhnjm";
    static constexpr const char UPPER[] = "q2w3er5t6y7ui";
    const char c = input[at];
    if (c == '\x1b') {
        // A lone escape goes back to the commands; the arrows still move.
        if (at + 1 < input.size() && (input[at + 1] == '[' || input[at + 1] == 'O')) {
            const Key key = next_key(input, at);
            if (key == Key::UP) return {NoteKey::UP};
            if (key == Key::DOWN) return {NoteKey::DOWN};
            return {};
        }
        ++at;
        return {NoteKey::COMMANDS};
    }
    ++at;
    for (int k = 0; LOWER[k] != '\0'; ++k) {
        if (c == LOWER[k]) return {NoteKey::NOTE, k};
    }
    for (int k = 0; UPPER[k] != '\0'; ++k) {
        if (c == UPPER[k]) return {NoteKey::NOTE, 12 + k};
    }
    switch (c) {
        case '-': return {NoteKey::OCTAVE_DOWN};
        case '=': case '+': return {NoteKey::OCTAVE_UP};
        case '[': return {NoteKey::SHORTER};
        case ']': return {NoteKey::LONGER};
        case '\t': return {NoteKey::RECORD};
        case 'U': case 127: return {NoteKey::UNDO};  // 127: Backspace
        case ' ': return {NoteKey::PAUSE};
        case 3: return {NoteKey::QUIT};  // Ctrl-C
        default: return {};
    }
}

std::string printable(const std::string& text, size_t width) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= width) break;
        if (c < 0x20 || c == 0x7f) {
            // As every message shows a control byte of a file's text: \xNN.
            constexpr char DIGITS[] = "0123456789abcdef";
            out += std::string{'\\', 'x', DIGITS[c >> 4], DIGITS[c & 15]}.substr(0, width - out.size());
        } else {
            out += c >= 0x80 ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace zef::tool
