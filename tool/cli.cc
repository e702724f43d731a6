// Error reporting and small parsing helpers for the tool.
#include "tool/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/output_file.h"
#include "zef/zef.h"

namespace zef::tool {

// Gives the subcommands one way to report errors, read bounded input files, parse number arguments
// and write results. Messages go to standard error, and the reporting functions return the exit
// status, so a caller can report and return in one statement. Both file readers run through
// read_up_to, which bounds the memory used and marks input that is too long; each then turns that
// mark into its own message and status. The parsers print nothing and show failure in their return
// value alone, which leaves the wording to the caller.
int usage_error(const std::string& message, const char* usage) {
    std::fprintf(stderr, "zef: error: %s\n", message.c_str());
    if (usage != nullptr) std::fprintf(stderr, "usage: %s\n", usage);
    return EXIT_USAGE;
}

int file_error(const std::string& file, const std::string& message, int status) {
    std::fprintf(stderr, "zef: %s: error: %s\n", file.c_str(), message.c_str());
    return status;
}

int standard_output_error(int error_number) {
    std::fprintf(stderr, "zef: error: writing standard output: %s\n",
                 std::strerror(error_number != 0 ? error_number : EIO));
    return EXIT_IO;
}

int print_text(const char* text) {
    // Both calls are checked: a short text fits the stream's buffer, so a full disk shows only at
    // the fflush.
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) return standard_output_error(errno);
    return EXIT_OK;
}

namespace {

// Fewer than four bytes still count as a possible module, so a short read does not end the loop in
// read_up_to and a tiny file reaches the caller whole.
bool has_module_magic(const std::vector<uint8_t>& bytes) {
    return bytes.size() < 4 || std::equal(ZEF_MODULE_MAGIC, ZEF_MODULE_MAGIC + 4, bytes.begin());
}

// Reads `path` up to `limit` + 1 bytes; with `modules_only`, stops as soon as
// the first bytes cannot begin a module. A regular file longer than `limit`
// is not read past its first bytes: `too_long` is set instead.
std::optional<std::vector<uint8_t>> read_up_to(const std::string& path, std::string& error, size_t limit,
                                               bool modules_only, bool& too_long) {
    too_long = false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info;
    // Only a regular file has a size to go by. For a pipe or a device the limit is kept by
    // counting bytes in the loop.
    const bool regular = ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    const bool longer = regular && static_cast<uint64_t>(info.st_size) > limit;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    while (bytes.size() <= limit) {
        // Asks for at most one byte beyond the limit, and that byte is what proves the input too
        // long: with a limit of 100 and 90 bytes held, want is at most 11. A file known to be
        // longer is read only for the four bytes of the magic.
        const size_t want = std::min(longer ? size_t{4} : sizeof chunk, limit + 1 - bytes.size());
        if ((got = std::fread(chunk, 1, want, file)) == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        // Leaves before too_long is set, so a big file of another kind comes back as its first
        // bytes and without an error.
        if (modules_only && !has_module_magic(bytes)) break;
        if (longer && bytes.size() >= 4) {
            too_long = true;
            break;
        }
    }
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int error_number = errno;
    std::fclose(file);
    if (failed) {
        error = std::string("cannot read: ") + std::strerror(error_number);
        return std::nullopt;
    }
    if (bytes.size() > limit) too_long = true;
    return bytes;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_source_file(const std::string& path, std::string& error, int& status) {
    // Stays EXIT_IO on success too, so status has a meaning only when nothing is returned.
    status = EXIT_IO;
    bool too_long = false;
    auto bytes = read_up_to(path, error, MAX_SOURCE_BYTES, false, too_long);
    if (bytes && too_long) {
        status = EXIT_USAGE;
        error = "too long for a song source (at most " + std::to_string(MAX_SOURCE_BYTES >> 20) + " MiB)";
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> read_module_file(const std::string& path, std::string& error, int& status) {
    status = EXIT_IO;
    bool too_long = false;
    auto bytes = read_up_to(path, error, MAX_MODULE_BYTES, true, too_long);
    if (bytes && too_long && has_module_magic(*bytes)) {
        status = EXIT_USAGE;
        error = "too long for a module (the largest has " + std::to_string(MAX_MODULE_BYTES) + " bytes)";
        return std::nullopt;
    }
    return bytes;
}

bool is_song_source(const std::string& path) { return path.size() > 5 && path.ends_with(".zefs"); }

int refuse_output_into(const std::string& input, const char* what, const char* usage) {
    struct stat out;
    struct stat in;
    if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode) || ::stat(input.c_str(), &in) != 0) return EXIT_OK;
    // Device and inode together identify a file, so another path or a hard link to the input is
    // caught as well.
    if (out.st_dev != in.st_dev || out.st_ino != in.st_ino) return EXIT_OK;
    if (what == nullptr) what = is_song_source(input) ? "song source" : "module";
    return usage_error(std::string("standard output is the ") + what + " itself ('" + input +
                           "'); send it to another file",
                       usage);
}

std::optional<long> parse_number(const std::string& text, long low, long high) {
    // Eighteen digits fit a 64-bit long, so strtol cannot overflow there. The digits-only test
    // below also turns away the signs and spaces that strtol would accept.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) return std::nullopt;
    return value;
}

bool parse_channels(const std::string& text, std::vector<int>& channels) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // Each piece must be a number, so "1,,2", "1," and an empty text fail. Numbers before the
        // bad piece have been appended by then: "1,x" returns false with 1 in channels.
        const auto value = parse_number(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                                        0, 254);
        if (!value) return false;
        channels.push_back(static_cast<int>(*value));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool parse_rows(const std::string& text, int& first, int& end) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string a = text.substr(0, colon);
    const std::string b = text.substr(colon + 1);
    // The values for a side left out: ":" alone gives first 0 and end -1.
    first = 0;
    end = -1;
    if (!a.empty()) {
        const auto value = parse_number(a, 0, INT32_MAX);
        if (!value) return false;
        first = static_cast<int>(*value);
    }
    if (!b.empty()) {
        const auto value = parse_number(b, 0, INT32_MAX);
        if (!value) return false;
        end = static_cast<int>(*value);
    }
    // "4:4" passes as an empty range. "8:4" fails, with first and end already overwritten.
    return end < 0 || first <= end;
}

std::string with_extension(const std::string& path, const char* extension) {
    // A dot that starts the name (".hidden") begins no extension.
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // The dot must lie in the last part of the path, after its first character: in "a.b/c" it
    // belongs to the folder, so the result is "a.b/c.wav".
    if (dot != std::string::npos && dot > start) return path.substr(0, dot) + extension;
    return path + extension;
}

int write_output(const std::string& path, const void* bytes, size_t count) {
    OutputFile out;
    // The chain stops at the first step that fails, so commit() is reached only after the whole
    // write succeeded.
    if (!out.open(path) || !out.write(bytes, count) || !out.commit()) {
        out.abandon();
        return file_error(path, out.error(), EXIT_IO);
    }
    return EXIT_OK;
}

std::string file_stem(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // Only the last extension goes, "a.b.mid" giving "a.b", and ".hidden" stays whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace zef::tool
