// The song compiler's diagnostics: where a problem is, one message per
// place, sorted and capped; and the suggestions that name a near miss.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/song_source.h"

namespace zef::source {

// `text` with its control bytes written as \xNN (the C0 controls, DEL and
// the C1 controls as UTF-8 gives them), so that a message quoting a file's
// text cannot move the cursor, retitle or clear the terminal it is shown on.
std::string escape_control_bytes(std::string_view text);

struct Location {
    int line = 0;
    int column = 0;
};

// Keeps the MAX_SOURCE_ERRORS problems that come first in the source, however
// many are reported: a problem at a later place than all of those it keeps
// is dropped when they are that many already.
class Diagnostics {
public:
    void error(Location at, std::string message) {
        const auto before = [](Location a, Location b) { return a.line != b.line ? a.line < b.line : a.column < b.column; };
        for (const SourceError& kept : errors_) {
            if (kept.line == at.line && kept.column == at.column) return;  // one problem per place
        }
        if (errors_.size() >= MAX_SOURCE_ERRORS) {
            auto last = std::max_element(errors_.begin(), errors_.end(), [&](const SourceError& a, const SourceError& b) {
                return before({a.line, a.column}, {b.line, b.column});
            });
            if (!before(at, {last->line, last->column})) return;
            errors_.erase(last);
        }
        errors_.push_back({at.line, at.column, escape_control_bytes(shortened(std::move(message)))});
    }
    bool any() const { return !errors_.empty(); }
    size_t count() const { return errors_.size(); }
    bool full() const { return errors_.size() >= MAX_SOURCE_ERRORS; }

    std::vector<SourceError> take() {
        std::stable_sort(errors_.begin(), errors_.end(), [](const SourceError& a, const SourceError& b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        return std::move(errors_);
    }

private:
    // A message that quotes a long word keeps its start and its end.
    static std::string shortened(std::string message) {
        constexpr size_t HEAD = 240, TAIL = 120;
        if (message.size() <= HEAD + TAIL + 5) return message;
        size_t head = HEAD, tail = message.size() - TAIL;
        // Cut between characters, not inside one.
        while (head > 0 && (static_cast<unsigned char>(message[head]) & 0xC0) == 0x80) --head;
        while (tail < message.size() && (static_cast<unsigned char>(message[tail]) & 0xC0) == 0x80) ++tail;
        return message.substr(0, head) + " ... " + message.substr(tail);
    }

    std::vector<SourceError> errors_;
};

// Letters to change, add or drop to turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b);
// " (did you mean 'X'?)" for the candidate nearest `word`, when near enough.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates);
// "a, b, c"
std::string join(const std::vector<std::string>& words);

}  // namespace zef::source
