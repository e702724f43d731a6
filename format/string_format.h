// printf-style formatting into a std::string, for messages and reports.
#pragma once

#include <cstdio>
#include <string>

namespace zef {

// The text of `pattern` with `values`, cut at 511 characters.
template <typename... Values>
std::string string_format(const char* pattern, Values... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace zef
