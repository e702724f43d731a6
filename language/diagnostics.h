// The song compiler's diagnostics: where a problem is, one message per
// place, sorted and capped; and the suggestions that name a near miss.
#pragma once

#include <algorithm>
#include <set>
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

class Diagnostics {
public:
    void error(Location at, std::string message) {
        if (!seen_.insert({at.line, at.column}).second) return;  // one problem per place
        errors_.push_back({at.line, at.column, escape_control_bytes(message)});
    }
    bool any() const { return !errors_.empty(); }
    size_t count() const { return errors_.size(); }
    bool full() const { return errors_.size() >= MAX_SOURCE_ERRORS; }

    std::vector<SourceError> take() {
        std::stable_sort(errors_.begin(), errors_.end(), [](const SourceError& a, const SourceError& b) {
            return a.line != b.line ? a.line < b.line : a.column < b.column;
        });
        if (errors_.size() > MAX_SOURCE_ERRORS) errors_.resize(MAX_SOURCE_ERRORS);
        return std::move(errors_);
    }

private:
    std::vector<SourceError> errors_;
    std::set<std::pair<int, int>> seen_;
};

// Letters to change, add or drop to turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b);
// " (did you mean 'X'?)" for the candidate nearest `word`, when near enough.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates);
// "a, b, c"
std::string join(const std::vector<std::string>& words);

}  // namespace zef::source
