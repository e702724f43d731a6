// An output that never leaves a half-written file in place of a good one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zef {

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file opened later takes its number (a banner printed to a closed
// standard output would otherwise land in the output file). Call first
// thing in main.
void open_standard_descriptors();

// True when both paths name one existing file (same device and inode).
bool same_file(const std::string& a, const std::string& b);

// Flushes and closes standard output: 0, or the error number (ENOSPC, EIO
// when no other is known) when anything written to it was lost.
int close_standard_output();

// A regular file (or a path that does not exist yet) is written to a
// temporary file beside it and renamed over it only when everything
// succeeded. Anything else (a device such as /dev/null, a pipe, a terminal,
// or "-" for standard output) is written directly.
//
// While a temporary file exists its path is known to a handler of every
// signal whose default action ends the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGXCPU, an abort, ...: installed with
// the first one, where the signal still has its default action, so that
// one ignored under nohup stays ignored), which removes every such file and
// then lets the signal end the process as it would have: an interrupted
// command leaves no temporary file behind and every earlier output
// untouched.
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
    // The two halves of commit: `finish` flushes and closes (a temporary
    // file stays where it is), `publish` renames a finished temporary over
    // the path. A failure in either removes the temporary file.
    bool finish();
    bool publish();
    // Closes and removes what was written to a temporary file.
    void abandon();

    // The first failure: "cannot write 'out.wav': No space left on device".
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    // The temporary file being written, or "" (a direct output, or after
    // publish or abandon): for a program that writes it by name.
    const std::string& temporary_path() const { return temporary_path_; }

private:
    bool fail(const char* what, int error_number);
    void remove_temporary();

    std::string path_;
    std::string temporary_path_;
    std::FILE* file_ = nullptr;
    std::FILE* temporary_ = nullptr;  // same as file_ when writing through a temporary
    int temporary_slot_ = -1;         // its place among the paths a signal removes
    bool finished_ = false;           // a closed temporary waiting for publish
    bool owns_file_ = false;
    bool seekable_direct_ = false;
    bool failed_ = false;
    std::string error_;
};

// A directory a command made for its outputs (a render's stems folder): it
// is removed again, when empty, unless the command keeps it, both when this
// goes and when a signal ends the process (after the temporary files in
// it). Declare it before the outputs in it, so that it goes after them.
class CreatedDirectory {
public:
    CreatedDirectory() = default;
    CreatedDirectory(const CreatedDirectory&) = delete;
    CreatedDirectory& operator=(const CreatedDirectory&) = delete;
    ~CreatedDirectory();

    void set(const std::string& path);
    // The command succeeded: the directory stays.
    void keep();

private:
    std::string path_;
    int slot_ = -1;
};

// The outputs of one command, committed together: every file is written
// and closed first, and only when all of them succeeded are they renamed
// into place; on any failure none is renamed and every temporary file is
// removed. (The renames themselves follow one another; each is atomic, and
// the signals above are held back in this thread while they run.)
class OutputGroup {
public:
    void add(OutputFile& out) { outputs_.push_back(&out); }
    bool commit();
    void abandon();
    // The first failure, as OutputFile::error gives it.
    const std::string& error() const { return error_; }

private:
    std::vector<OutputFile*> outputs_;
    std::string error_;
};

}  // namespace zef
