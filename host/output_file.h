// An output that never leaves a half-written file in place of a good one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zef {

// A regular file (or a path that does not exist yet) is written to a
// temporary file beside it and renamed over it only when everything
// succeeded. Anything else (a device such as /dev/null, a pipe, a terminal,
// or "-" for standard output) is written directly.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool open(const std::string& path);
    bool write(const void* bytes, size_t count);
    // True when the output can be rewritten at an earlier offset.
    bool seekable() const { return temporary_ != nullptr || seekable_direct_; }
    bool write_at(long offset, const void* bytes, size_t count);
    // Flushes, closes and moves the file into place.
    bool commit();
    // Closes and removes what was written to a temporary file.
    void abandon();

    // The first failure: "cannot write 'out.wav': No space left on device".
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    bool fail(const char* what, int error_number);

    std::string path_;
    std::string temporary_path_;
    std::FILE* file_ = nullptr;
    std::FILE* temporary_ = nullptr;  // same as file_ when writing through a temporary
    bool owns_file_ = false;
    bool seekable_direct_ = false;
    bool failed_ = false;
    std::string error_;
};

}  // namespace zef
