// Helpers shared by the tool's subcommands: errors, files, numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A decimal number within [low, high], or nothing.
std::optional<long> parse_number(const std::string& text, long low, long high);

// "PATH.wav" from "PATH.zef" (any extension replaced, or .wav appended).
std::string with_extension(const std::string& path, const char* extension);

}  // namespace zef::tool
