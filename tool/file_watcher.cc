// inotify on the file's folder, filtered by the file's name.
#include "tool/file_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zef::tool {

bool FileWatcher::watch(const std::string& path, std::string& error) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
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

bool FileWatcher::saved() {
    bool hit = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name_ == event->name) hit = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return hit;
}

}  // namespace zef::tool
