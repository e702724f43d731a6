// Output files written through a temporary and renamed into place.
#include "host/output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zef {

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::fail(const char* what, int error_number) {
    if (!failed_) {
        failed_ = true;
        error_ = std::string("cannot ") + what + " '" + path_ + "': " + std::strerror(error_number);
    }
    return false;
}

bool OutputFile::open(const std::string& path) {
    path_ = path == "-" ? std::string("standard output") : path;
    if (path == "-") {
        file_ = stdout;
        return true;
    }
    struct stat info;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) return fail("write", EISDIR);
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) return fail("open", errno);
        owns_file_ = true;
        seekable_direct_ = S_ISBLK(info.st_mode);
        return true;
    }
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = (slash == std::string::npos ? std::string() : directory) + "." + base + ".XXXXXX";
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) return fail("create", errno);
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor, exists ? (info.st_mode & 07777) : (0666 & ~mask));
    file_ = ::fdopen(descriptor, "wb");
    if (file_ == nullptr) {
        const int error_number = errno;
        ::close(descriptor);
        ::unlink(pattern.c_str());
        return fail("create", error_number);
    }
    temporary_ = file_;
    temporary_path_ = pattern;
    owns_file_ = true;
    return true;
}

bool OutputFile::write(const void* bytes, size_t count) {
    if (failed_ || file_ == nullptr) return false;
    if (count == 0) return true;
    if (std::fwrite(bytes, 1, count, file_) != count) return fail("write", errno != 0 ? errno : EIO);
    return true;
}

bool OutputFile::write_at(long offset, const void* bytes, size_t count) {
    if (failed_ || file_ == nullptr) return false;
    if (std::fseek(file_, offset, SEEK_SET) != 0) return fail("seek in", errno);
    return write(bytes, count);
}

bool OutputFile::commit() {
    if (file_ == nullptr) return false;
    if (failed_) {
        abandon();
        return false;
    }
    if (std::fflush(file_) != 0) fail("write", errno);
    if (owns_file_) {
        if (std::fclose(file_) != 0) fail("close", errno);
    }
    file_ = nullptr;
    if (temporary_ != nullptr) {
        temporary_ = nullptr;
        if (!failed_ && std::rename(temporary_path_.c_str(), path_.c_str()) != 0) fail("replace", errno);
        if (failed_) ::unlink(temporary_path_.c_str());
        temporary_path_.clear();
    }
    return !failed_;
}

void OutputFile::abandon() {
    if (file_ != nullptr && owns_file_) std::fclose(file_);
    else if (file_ != nullptr) std::fflush(file_);
    file_ = nullptr;
    if (temporary_ != nullptr) {
        temporary_ = nullptr;
        ::unlink(temporary_path_.c_str());
        temporary_path_.clear();
    }
}

}  // namespace zef
