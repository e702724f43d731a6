// inotify on the file's folder, filtered by the file's name.
#include "tool/file_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zef::tool {

// Notices when a file has been saved and reads it within a size limit. watch() sets an inotify
// watch on the folder, because a file replaced by a rename is a new inode that a watch on the old
// one would miss. saved() then collects the waiting events and compares their names, so watch()
// must have succeeded first. read_saved_file shares no state with the watcher.
bool FileWatcher::watch(const std::string& path, std::string& error) {
    const size_t slash = path.find_last_of('/');
    // "song.zefs" gives ".", "/song.zefs" gives "/" and "a/song.zefs" gives "a".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // IN_NONBLOCK is what lets the loop in saved() end when no events are left.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("cannot watch for changes: ") + std::strerror(errno);
        return false;
    }
    // Written in place: the close after writing. Written beside and renamed
    // over it: the move into the folder.
    if (inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        error = "cannot watch '" + folder + "' for changes: " + std::strerror(errno);
        return false;
    }
    return true;
}

FileWatcher::~FileWatcher() {
    if (fd_ >= 0) close(fd_);
}

// Empties the queue before answering, so several saves since the last call count as one.
bool FileWatcher::saved() {
    bool hit = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name_ == event->name) hit = true;
            // Events vary in length: the name follows the fixed part and takes len bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return hit;
}

std::optional<std::vector<uint8_t>> read_saved_file(const std::string& path, size_t limit, const std::string& too_long,
                                                    std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which is then
    // refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(info.st_size) > limit) {
        ::close(fd);
        error = too_long;
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // Grown since: read on, within the limit.
            if (bytes.size() > limit) break;
            // Reached for an unchanged file too, as only a read of 0 proves the end. With a limit
            // of 100 and 100 bytes read, there is room for one more, and a byte arriving there
            // makes the file too long.
            bytes.resize(std::min(limit + 1, bytes.size() + 65536));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read: ") + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Drops the unused room, and the tail of a file that shrank while being read.
    bytes.resize(done);
    if (done > limit) {
        error = too_long;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace zef::tool
