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
};

std::vector<Token> lex_line(std::string_view text, int line, Diagnostics& diagnostics);

// A decimal number with an optional sign, or 0x hexadecimal.
std::optional<int64_t> parse_integer(std::string_view text);

bool is_identifier(std::string_view text);

}  // namespace zef::source
