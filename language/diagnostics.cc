// Near-miss suggestions for the song compiler's messages.
#include "language/diagnostics.h"

namespace zef::source {

// Prepares pieces of message text: control bytes made visible, a near-miss hint, a comma-separated
// list. Escaping walks the bytes once and copies the others unchanged, so ordinary UTF-8 passes
// through whole. A hint comes from suggestion(), which runs edit_distance() on the candidates that
// length has not ruled out and gives an empty string when none is near, so a caller can append the
// result without a test. No state is kept between calls.
std::string escape_control_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char byte) {
        constexpr char DIGITS[] = "0123456789abcdef";
        out += "\\x";
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 15];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are the byte pairs c2 80 to c2 9f; a pair from c2 a0 up is ordinary
        // text and must pass.
        const bool c1 = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (c1) {
            escape(byte);
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // One row is enough: until it is overwritten, row[j] is the distance from the first i
            // - 1 letters of a to the first j of b, and diagonal is the same for j - 1.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean 'cutoff'?)" for the closest of `candidates`, if close.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    // One above the largest distance accepted: 3 for 'bmp', so 'bpm' at distance 2 is offered.
    size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
    for (const std::string& candidate : candidates) {
        // The distance is at least the difference in length: a long word
        // costs nothing to rule out.
        const size_t longer = std::max(word.size(), candidate.size());
        if (longer - std::min(word.size(), candidate.size()) >= best_distance) continue;
        const size_t distance = edit_distance(word, candidate);
        // Strictly less, so the earlier candidate wins a tie.
        if (distance < best_distance) {
            best_distance = distance;
            best = &candidate;
        }
    }
    return best == nullptr ? std::string() : " (did you mean '" + *best + "'?)";
}

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

}  // namespace zef::source
