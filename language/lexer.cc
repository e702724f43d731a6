// Lexing a line of song source.
#include "language/lexer.h"

#include <algorithm>

namespace zef::source {

namespace {

// Cuts a line into tokens and reads words as numbers or names. LineLexer::next() skips spaces and
// picks the token's kind from the first byte; a word then runs until ends_word() stops it.
// Position and failure flag last between calls, so a lexer serves one line and stays stopped after
// an unclosed string. Carriage return counts as a space, so lines ending in CR LF read like the
// others.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A '-' ends a word only before '>': 'a->b' is three tokens, while '-5' and 'a-b' stay whole. '#'
// does not end a word, so 'C#4' is one token and not the start of a comment.
bool ends_word(std::string_view text, size_t i) {
    const char c = text[i];
    return is_space(c) || c == '=' || c == ':' || c == '"' || (c == '-' && i + 1 < text.size() && text[i + 1] == '>');
}

}  // namespace

bool LineLexer::next(Token& token, Diagnostics& diagnostics) {
    const std::string_view text = text_;
    size_t& i = i_;
    while (i < text.size() && is_space(text[i])) ++i;
    if (failed_ || i >= text.size() || text[i] == '#') return false;  // a comment runs to the end of the line
    const char c = text[i];
    token.at = {line_, static_cast<int>(i) + 1};
    token.offset = offset_ + i;
    if (c == '=') {
        token.kind = TokenKind::EQUALS;
        token.text.clear();
        token.text.push_back('=');
        ++i;
    } else if (c == ':') {
        token.kind = TokenKind::COLON;
        token.text.clear();
        token.text.push_back(':');
        ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '>') {
        token.kind = TokenKind::ARROW;
        token.text.clear();
        token.text.append({'-', '>'});
        i += 2;
    } else if (c == '"') {
        token.kind = TokenKind::STRING;
        token.text.clear();
        ++i;
        bool closed = false;
        while (i < text.size()) {
            if (text[i] == '"') {
                closed = true;
                ++i;
                break;
            }
            // A backslash makes the next byte literal, so an escaped quote does not close the
            // string.
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            token.text += text[i++];
        }
        if (!closed) {
            diagnostics.error(token.at, "the string has no closing '\"'");
            failed_ = true;
            return false;
        }
    } else {
        // The bytes that end a word were handled above, so this takes at least one byte and a
        // caller's loop always advances.
        const size_t start = i;
        while (i < text.size() && !ends_word(text, i)) ++i;
        token.kind = TokenKind::WORD;
        token.text.assign(text.substr(start, i - start));
    }
    return true;
}

std::vector<Token> lex_line(std::string_view text, int line, Diagnostics& diagnostics) {
    std::vector<Token> tokens;
    LineLexer lexer(text, line, 0);
    Token token;
    while (lexer.next(token, diagnostics)) tokens.push_back(token);
    // All or nothing: the tokens before an unclosed string are dropped.
    if (lexer.failed()) return {};
    return tokens;
}

std::optional<int64_t> parse_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare '0x' stays decimal and then fails on its 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Twelve digits, sign and prefix not counted, cannot overflow: twelve hexadecimal digits are
    // 48 bits.
    if (text.empty() || text.size() > 12) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return negative ? -value : value;
}

bool is_identifier(std::string_view text) {
    if (text.empty()) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(text[0])) return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace zef::source
