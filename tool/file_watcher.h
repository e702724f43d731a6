// Tells when a file has been saved, by inotify on its folder: editors that
// write the file in place and editors that write a new file and rename it
// over the old one are both seen.
#pragma once

#include <string>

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

}  // namespace zef::tool
