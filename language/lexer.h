// The song language's lexer: each line becomes words, strings and the marks
// = : ->; and the readings of a word as a number or a name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/diagnostics.h"

namespace zef::source {

enum class TokenKind { WORD, STRING, EQUALS, COLON, ARROW };

struct Token {
    TokenKind kind = TokenKind::WORD;
    std::string text;
    Location at;
    size_t offset = 0;  // of the token's first byte in the whole source
};

// The tokens of one line, one at a time, so that a long line needs no list
// of all its tokens.
class LineLexer {
public:
    LineLexer() = default;
    // `text` is the line without its newline; it starts at byte `offset` of
    // the source.
    LineLexer(std::string_view text, int line, size_t offset) : text_(text), line_(line), offset_(offset) {}

    // The next token; false at the end of the line, or after reporting a
    // string without its closing quote (failed() then).
    bool next(Token& token, Diagnostics& diagnostics);
    bool failed() const { return failed_; }

private:
    std::string_view text_;
    int line_ = 0;
    size_t offset_ = 0;
    size_t i_ = 0;
    bool failed_ = false;
};

std::vector<Token> lex_line(std::string_view text, int line, Diagnostics& diagnostics);

// A decimal number with an optional sign, or 0x hexadecimal.
std::optional<int64_t> parse_integer(std::string_view text);

bool is_identifier(std::string_view text);

}  // namespace zef::source
