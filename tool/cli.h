// Helpers shared by the tool's subcommands: errors, files, numbers.
#pragma once

#include <cstddef>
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

// "zef: error: writing standard output: REASON" for `error_number` (EIO
// when it is 0); returns EXIT_IO.
int standard_output_error(int error_number);

// `text` on standard output, flushed: EXIT_OK, or the exit status after
// standard_output_error (a text longer than the stream's buffer fails
// while it is written, and the cause is known only then).
int print_text(const char* text);

// The largest song source that 'zef build' reads: far above any song
// written by hand, and a bound on what a device that never ends (such as
// /dev/zero) can make it hold.
inline constexpr size_t MAX_SOURCE_BYTES = size_t{64} << 20;

// A song source file, or nothing with `error` set to the cause and
// `status` to EXIT_IO (unreadable) or EXIT_USAGE (longer than
// MAX_SOURCE_BYTES).
std::optional<std::vector<uint8_t>> read_source_file(const std::string& path, std::string& error, int& status);

// The largest module there can be: 255 channels, 255 routes, every channel a
// poly synth with 10 voices and 65535 rows (7 + 65535 x 27 bytes each).
inline constexpr size_t MAX_MODULE_BYTES = 11 + 2 * 255 + 1 + 3 * 255 + 255 * (7 + 65535 * 27);

// A module file, read no further than the loader needs to refuse it: the
// first bytes when they are not a module's magic, and otherwise refused as
// soon as it is longer than MAX_MODULE_BYTES (so that a device or a pipe
// that never ends, such as /dev/zero, is refused, not read until memory
// runs out). `status` as for read_source_file.
std::optional<std::vector<uint8_t>> read_module_file(const std::string& path, std::string& error, int& status);
// True for a path that names a song source: "NAME.zefs".
bool is_song_source(const std::string& path);

// EXIT_OK, or the usage error when standard output is the regular file at
// `input` (as after `>> INPUT` or `1<> INPUT` in a shell): a command must
// not write into the file it reads, as with '-o INPUT'. `what` names the
// input ("module", "song source"); null: by its name, as read_song reads it.
int refuse_output_into(const std::string& input, const char* what, const char* usage);

// A decimal number within [low, high], or nothing.
std::optional<long> parse_number(const std::string& text, long low, long high);

// "1,4,7" into `channels` (each 0 to 254); false for anything else.
bool parse_channels(const std::string& text, std::vector<int>& channels);
// "A:B", ":B" or "A:" into [first, end) (end -1 when left out); false for
// anything else or A > B.
bool parse_rows(const std::string& text, int& first, int& end);

// "PATH.wav" from "PATH.zef" (any extension replaced, or .wav appended:
// ".hidden" gives ".hidden.wav").
std::string with_extension(const std::string& path, const char* extension);

// Writes `bytes` to `path` through a temporary file renamed into place: 0,
// or EXIT_IO after the one error line.
int write_output(const std::string& path, const void* bytes, size_t count);

// The file name of `path` without its folder and its last extension:
// "song" from "dir/song.mid".
std::string file_stem(const std::string& path);

}  // namespace zef::tool
