// Helpers shared by the tool's subcommands: errors, files, numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/module_layout.h"

namespace zef::tool {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_IO = 1;
inline constexpr int EXIT_USAGE = 2;  // also an invalid module or song source

// "zef: error: MESSAGE" (and the usage line when given) on standard error.
int usage_error(const std::string& message, const char* usage);
// "zef: FILE: error: MESSAGE" on standard error; returns `status`.
int file_error(const std::string& file, const std::string& message, int status);

// The whole file, or nothing with `error` set to the cause.
std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error);

// The largest module there can be: 255 channels, 255 routes, every channel a
// poly synth with 10 voices and 65535 rows (7 + 65535 x 27 bytes each).
inline constexpr size_t MAX_MODULE_BYTES = 11 + 2 * 255 + 1 + 3 * 255 + 255 * (7 + 65535 * 27);

// A module file, read no further than the loader needs to refuse it: the
// first bytes when they are not a module's magic, and one byte past
// MAX_MODULE_BYTES otherwise (so that a device or a pipe that never ends,
// such as /dev/zero, is refused, not read until memory runs out).
std::optional<std::vector<uint8_t>> read_module_file(const std::string& path, std::string& error);
// read_module_file into `image` and validation into `layout`, which points
// into `image`: 0, or the exit status after the one error line (EXIT_IO
// unreadable, EXIT_USAGE invalid).
int read_module_layout(const std::string& path, std::vector<uint8_t>& image, ModuleLayout& layout);

// A decimal number within [low, high], or nothing.
std::optional<long> parse_number(const std::string& text, long low, long high);

// "1,4,7" into `channels` (each 0 to 254); false for anything else.
bool parse_channels(const std::string& text, std::vector<int>& channels);
// "A:B", ":B" or "A:" into [first, end) (end -1 when left out); false for
// anything else or A > B.
bool parse_rows(const std::string& text, int& first, int& end);

// "PATH.wav" from "PATH.zef" (any extension replaced, or .wav appended).
std::string with_extension(const std::string& path, const char* extension);

}  // namespace zef::tool
