// The help text of each command, generated at build time from the command
// reference (docs/zef.md), the one source of both.
#pragma once

#include <cstddef>
#include <cstring>

namespace zef::tool {

struct HelpText {
    const char* name;  // "render", ...; "zef" for the tool's own
    const char* text;
};

extern const HelpText HELP_TEXTS[];
extern const size_t HELP_TEXT_COUNT;

// The help of `name`, or an empty text when the reference has none (the
// tests check that every command prints its own).
inline const char* help_text(const char* name) {
    for (size_t i = 0; i < HELP_TEXT_COUNT; ++i) {
        if (std::strcmp(HELP_TEXTS[i].name, name) == 0) return HELP_TEXTS[i].text;
    }
    return "";
}

}  // namespace zef::tool
