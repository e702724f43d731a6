// Output files written through a temporary and renamed into place.
#include "host/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zef {

namespace {

// Every signal whose default action ends the process (with or without a
// core file): the terminal's keys (SIGINT, SIGQUIT), kill's and the
// system's (SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU, ...), a closed pipe
// (SIGPIPE), the program's own faults and aborts; and the real-time signals,
// which end it too. Those that stop it, continue it or do nothing by
// default are left alone.
constexpr int FATAL_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGXFSZ, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : FATAL_SIGNALS) sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
    return set;
}

// Room for the temporary files of one process: a render with stems has at
// most 257 outputs (the mix, the master and 255 channels).
constexpr int TEMPORARY_SLOTS = 1024;
constexpr size_t TEMPORARY_PATH_BYTES = 1 << 20;

// The paths of the temporary files that exist, for the signal handler. This
// is the one mutable state at namespace scope in the program, and it has to
// be: a signal handler can reach nothing else. Each path is copied into the
// arena before its slot points at it (release), and neither a slot nor its
// text is ever used again once the file is gone, so the handler, on
// whatever thread, reads only complete paths. A process that has used up
// the slots or the arena writes its later outputs unregistered.
struct TemporaryPaths {
    std::atomic<const char*> slots[TEMPORARY_SLOTS];
    std::atomic<int> slots_used{0};
    std::atomic<size_t> bytes_used{0};
    char text[TEMPORARY_PATH_BYTES];
};
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler reads the slots");
TemporaryPaths temporary_paths;

extern "C" void remove_temporaries(int signal_number) {
    // Only unlink, rmdir and raise here: all are async-signal-safe. The
    // files go first, then the directories made for them (CreatedDirectory),
    // which rmdir removes only when empty; each call fails harmlessly on a
    // path of the other kind.
    const int used = std::min(temporary_paths.slots_used.load(std::memory_order_acquire), TEMPORARY_SLOTS);
    for (int i = 0; i < used; ++i) {
        const char* path = temporary_paths.slots[i].load(std::memory_order_acquire);
        if (path != nullptr) ::unlink(path);
    }
    for (int i = 0; i < used; ++i) {
        const char* path = temporary_paths.slots[i].load(std::memory_order_acquire);
        if (path != nullptr) ::rmdir(path);
    }
    // Back to the default action (the handler was installed with
    // SA_RESETHAND, but std::signal may have put it back without), then the
    // raised signal is held until the handler returns and ends the process
    // as it would have without the handler: the same status, a core file
    // where the signal makes one.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

bool install_signal_handlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temporaries;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = handled_signals();
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (sigismember(&action.sa_mask, signal_number) != 1) continue;
        struct sigaction previous;
        // Only where the default action holds: a signal ignored from the
        // start (nohup, a background job) stays ignored, and one that a
        // sanitizer or the embedding program handles stays theirs.
        if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        ::sigaction(signal_number, &action, nullptr);
    }
    return true;
}

int remember_temporary(const std::string& path) {
    static const bool installed = install_signal_handlers();
    (void)installed;
    const size_t size = path.size() + 1;
    const size_t start = temporary_paths.bytes_used.fetch_add(size);
    if (start + size > TEMPORARY_PATH_BYTES) return -1;
    const int slot = temporary_paths.slots_used.fetch_add(1);
    if (slot >= TEMPORARY_SLOTS) return -1;
    std::memcpy(temporary_paths.text + start, path.c_str(), size);
    temporary_paths.slots[slot].store(temporary_paths.text + start, std::memory_order_release);
    return slot;
}

void forget_temporary(int slot) {
    if (slot >= 0) temporary_paths.slots[slot].store(nullptr, std::memory_order_release);
}

// Holds the handled signals back in this thread while it lives: between
// creating a temporary file and registering it, and while a group renames.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t held = handled_signals();
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace

void CreatedDirectory::set(const std::string& path) {
    path_ = path;
    slot_ = remember_temporary(path);
}

void CreatedDirectory::keep() {
    forget_temporary(slot_);
    slot_ = -1;
    path_.clear();
}

CreatedDirectory::~CreatedDirectory() {
    if (path_.empty()) return;
    forget_temporary(slot_);
    ::rmdir(path_.c_str());
}

void open_standard_descriptors() {
    // In order, so that each open takes the lowest free number: the one closed.
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) {
            ::dup2(opened, descriptor);
            ::close(opened);
        }
    }
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int close_standard_output() {
    errno = 0;
    bool ok = std::fflush(stdout) == 0;
    int error_number = errno;
    if (std::ferror(stdout)) ok = false;
    if (std::fclose(stdout) != 0) {
        if (ok) error_number = errno;
        ok = false;
    }
    return ok ? 0 : (error_number != 0 ? error_number : EIO);
}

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
    SignalsHeld held;
    const int descriptor = ::mkstemp(pattern.data());
    if (descriptor < 0) return fail("create", errno);
    temporary_slot_ = remember_temporary(pattern);
    // mkstemp makes the file private; give it the mode a new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor, exists ? (info.st_mode & 07777) : (0666 & ~mask));
    file_ = ::fdopen(descriptor, "wb");
    if (file_ == nullptr) {
        const int error_number = errno;
        ::close(descriptor);
        ::unlink(pattern.c_str());
        forget_temporary(temporary_slot_);
        temporary_slot_ = -1;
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

bool OutputFile::finish() {
    if (finished_) return !failed_;
    if (file_ == nullptr) return false;
    if (failed_) {
        abandon();
        return false;
    }
    if (std::fflush(file_) != 0) fail("write", errno);
    if (owns_file_ && std::fclose(file_) != 0) fail("close", errno);
    file_ = nullptr;
    if (failed_) {
        remove_temporary();
        return false;
    }
    finished_ = true;
    return true;
}

bool OutputFile::publish() {
    if (!finished_) return false;
    finished_ = false;
    if (temporary_ != nullptr) {
        if (std::rename(temporary_path_.c_str(), path_.c_str()) != 0) fail("replace", errno);
        remove_temporary();
    }
    return !failed_;
}

bool OutputFile::commit() { return finish() && publish(); }

void OutputFile::abandon() {
    if (file_ != nullptr && owns_file_) std::fclose(file_);
    else if (file_ != nullptr) std::fflush(file_);
    file_ = nullptr;
    finished_ = false;
    remove_temporary();
}

void OutputFile::remove_temporary() {
    if (temporary_ == nullptr) return;
    temporary_ = nullptr;
    // After a rename there is nothing left at the path, and unlink fails.
    ::unlink(temporary_path_.c_str());
    forget_temporary(temporary_slot_);
    temporary_slot_ = -1;
    temporary_path_.clear();
}

bool OutputGroup::commit() {
    for (OutputFile* out : outputs_) {
        if (!out->finish()) {
            if (error_.empty()) error_ = out->error();
            abandon();
            return false;
        }
    }
    SignalsHeld held;
    for (OutputFile* out : outputs_) {
        if (!out->publish() && error_.empty()) error_ = out->error();
    }
    return error_.empty();
}

void OutputGroup::abandon() {
    for (OutputFile* out : outputs_) out->abandon();
}

}  // namespace zef
