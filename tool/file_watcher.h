// Tells when a file has been saved, by inotify on its folder: editors that
// write the file in place and editors that write a new file and rename it
// over the old one are both seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zef::tool {

class FileWatcher {
public:
    // False with `error` set when the folder cannot be watched.
    bool watch(const std::string& path, std::string& error);
    ~FileWatcher();

    int fd() const { return fd_; }  // readable when something happened
    // Reads the events waiting; true when one of them saved the file.
    bool saved();

private:
    int fd_ = -1;
    std::string name_;
};

// The bytes of a file just saved, at most `limit` of them: opened without
// waiting (a FIFO or a device renamed over the file would block the
// reader) and read only when it is a regular file. Empty with `error` set
// otherwise; `too_long` is the error for a file longer than `limit`.
std::optional<std::vector<uint8_t>> read_saved_file(const std::string& path, size_t limit, const std::string& too_long,
                                                    std::string& error);

}  // namespace zef::tool
