// A signal in the middle of a render: every signal whose default action
// ends the process (sent by kill, or a closed pipe on standard output)
// removes the temporary files and the folders the command made, keeps the
// earlier outputs, and then ends the process as that signal does.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

#include "tests/test_files.h"

namespace zef {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

struct Program {
    const char* name;
    std::vector<std::string> argv;
    const char* output;  // the file it writes (a temporary ".NAME.XXXXXX" beside it first), or null
};

const Program PROGRAMS[] = {
    {"render", {ZEF_TOOL_PATH, "render", "song.zef", "-o", "out.wav", "--threads", "1", "--stems", "st"}, "out.wav"},
    {"render_to_pipe", {ZEF_TOOL_PATH, "render", "song.zef", "-o", "-", "--threads", "1", "--stems", "st"}, nullptr},
    {"zef2wav", {ZEF2WAV_PATH}, "output.wav"},
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

// Started in `directory` with every signal at its default action and none
// blocked, whatever the test runner set, and without core files. Standard
// output goes to `out` (a descriptor, or /dev/null when -1).
pid_t start(const Program& program, const std::string& directory, const std::string& err_path, int out) {
    std::vector<std::string> words = program.argv;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Under a sanitizer the faults' signals are the sanitizer's unless told
    // otherwise; here they must have their default action, as in a release
    // build, for the program to take them.
    const std::string sanitizer_options = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
    std::vector<std::string> environment;
    bool asan = false;
    bool ubsan = false;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        for (auto [name, seen] : {std::pair{"ASAN_OPTIONS=", &asan}, std::pair{"UBSAN_OPTIONS=", &ubsan}}) {
            if (entry.rfind(name, 0) == 0) {
                entry += ":" + sanitizer_options;
                *seen = true;
            }
        }
        environment.push_back(entry);
    }
    if (!asan) environment.push_back("ASAN_OPTIONS=" + sanitizer_options);
    if (!ubsan) environment.push_back("UBSAN_OPTIONS=" + sanitizer_options);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || null_out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out >= 0 ? out : null_out, 1);
    ::dup2(err, 2);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) ::signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// Waits until a temporary file of the command exists in `directory` or in
// its stems folder: the render is under way.
bool wait_for_temporary(const std::string& directory) {
    for (int i = 0; i < 5000; ++i) {
        for (const std::string& folder : {directory, directory + "/st"}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename();
                if (name[0] == '.' && name.find(".wav.") != std::string::npos) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The signal that ended the child, or 0; its exit status into `status`.
int wait_for_end(pid_t pid, int& status) {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

class SignalDuringRender : public testing::TestWithParam<Program> {};

TEST_P(SignalDuringRender, CleansUpAndEndsAsTheSignalWould) {
    const Program& program = GetParam();
    TempDir dir;
    write_bytes(dir.file("song.zef"), read_bytes(ZEF_BINARY_DIR "/song.zef"));
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    if (program.output != nullptr) write_bytes(dir.file(program.output), earlier);
    const std::set<std::string> before = names_in(dir.path());
    const std::string err_path = dir.path().string() + ".err";

    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM,
                                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,  SIGRTMIN, SIGRTMAX};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (const int signal_number : signals) {
        SCOPED_TRACE(std::string(program.name) + ": " + ::strsignal(signal_number));
        const pid_t pid = start(program, dir.path(), err_path, -1);
        EXPECT_TRUE(wait_for_temporary(dir.path()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, signal_number);
        int status = 0;
        EXPECT_EQ(wait_for_end(pid, status), signal_number) << "exit status " << status;
        if (program.output != nullptr) {
            EXPECT_EQ(read_bytes(dir.file(program.output)), earlier);
        }
        // Nothing new: no temporary file, and no stems folder (the command
        // made it, so it goes with the stems' temporary files).
        EXPECT_EQ(names_in(dir.path()), before);
        // So that a failure shows once, not again in every later case.
        for (const std::string& name : names_in(dir.path())) {
            if (before.count(name) == 0) std::filesystem::remove_all(dir.file(name));
        }
    }
    std::filesystem::remove(err_path);
}

// The reader of standard output goes away in the middle: SIGPIPE, as a
// pipe into `head` gives it.
class ClosedPipeDuringRender : public testing::TestWithParam<Program> {};

TEST_P(ClosedPipeDuringRender, CleansUpAndEndsBySigpipe) {
    const Program& program = GetParam();
    TempDir dir;
    write_bytes(dir.file("song.zef"), read_bytes(ZEF_BINARY_DIR "/song.zef"));
    const std::set<std::string> before = names_in(dir.path());
    const std::string err_path = dir.path().string() + ".err";
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t pid = start(program, dir.path(), err_path, pipe_ends[1]);
    ::close(pipe_ends[1]);
    EXPECT_TRUE(wait_for_temporary(dir.path()));
    // Some of what it writes (the banner, or the first of the WAV), then no
    // reader.
    char bytes[65536];
    EXPECT_GT(::read(pipe_ends[0], bytes, sizeof bytes), 0);
    ::close(pipe_ends[0]);
    int status = 0;
    EXPECT_EQ(wait_for_end(pid, status), SIGPIPE) << "exit status " << status;
    EXPECT_EQ(names_in(dir.path()), before);
    std::filesystem::remove(err_path);
}

std::string name_of(const testing::TestParamInfo<Program>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Programs, SignalDuringRender, testing::ValuesIn(PROGRAMS), name_of);
// Those that write to standard output: the WAV, or the banner and the bar.
INSTANTIATE_TEST_SUITE_P(Programs, ClosedPipeDuringRender, testing::Values(PROGRAMS[1], PROGRAMS[2]), name_of);

}  // namespace
}  // namespace zef
