// Nothing lost, whatever the user or the system does: closed descriptors,
// an output that names an input, endless inputs, full disks, signals in the
// middle of a render. Both programs run as child processes, each with the
// surroundings it gets from a hostile caller.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "language/song_source.h"

// Runs the two command-line programs as child processes under awkward conditions, then judges them
// by exit status, error text and the files left in a temporary folder. A test describes the
// process in a Child; run starts it, waits for it and hands back an Ended. Tests that need the
// process id or the peak memory call start and then finish or finish_measured themselves, with the
// same err_path in both calls. Standard error travels through that file, which the finishing call
// reads and deletes. The statuses expected throughout are 0 for success, 2 for a refused input or
// output, and 1 for a failed open or write.
extern char** environ;
#include "tests/test_files.h"

namespace zef {
namespace {

using test::read_bytes;
using test::TempDir;
using test::u32_at;
using test::write_bytes;

// How a child process is started.
struct Child {
    // The first word is also the file execve runs. It is used as a path, with no search through
    // PATH.
    std::vector<std::string> argv;
    std::string directory;            // working directory
    std::vector<int> closed;          // descriptors it starts with closed
    std::string out = "/dev/null";    // standard output
    rlim_t file_size = RLIM_INFINITY;  // largest file it may write (EFBIG past it)
    std::string path_first;           // a folder searched first for programs
};

// After a wait only one of status and signal leaves its default: a normal exit keeps signal at 0,
// and a death by signal keeps status at -1.
struct Ended {
    int status = -1;  // exit status, or -1
    int signal = 0;   // the signal that ended it, or 0
    std::string err;  // standard error
};

// Everything the child needs is prepared before fork: between fork and exec
// only async-signal-safe calls.
pid_t start(const Child& child, const std::string& err_path) {
    // A copy, because execve wants pointers to non-const characters. The pointers in argv point
    // into these strings, so words must not change or go away before the exec.
    std::vector<std::string> words = child.argv;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!child.path_first.empty() && entry.rfind("PATH=", 0) == 0) {
            // "PATH=" has five characters, so substr(5) is the old value: with path_first
            // "/t/bin", "PATH=/usr/bin" becomes "PATH=/t/bin:/usr/bin". If the runner has no PATH,
            // path_first has no effect.
            environment.push_back("PATH=" + child.path_first + ":" + entry.substr(5));
        } else {
            environment.push_back(entry);
        }
    }
    // The pointers are taken only once environment is complete. A later push_back could move the
    // strings and leave these pointers dangling.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // 126 marks a failed preparation and 127 a failed exec, so neither can pass for the 0, 1 or 2
    // the tests expect. The change of folder comes before the opens, and the parent reads err_path
    // from its own folder, so that path has to be absolute.
    if (!child.directory.empty() && ::chdir(child.directory.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    // Neither O_CREAT nor O_TRUNC: the file must exist already, and its bytes stay as they are.
    // The tests that put standard output on an input file depend on this, since truncation here
    // would destroy the input before the program ran.
    const int out = ::open(child.out.c_str(), O_WRONLY);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // An opened descriptor can itself be 0, 1 or 2 if the runner had that one closed. Closing it
    // then would undo the redirection just made.
    for (int d : {in, out, err}) {
        if (d > 2) ::close(d);
    }
    // Done after the redirections, which would otherwise open these descriptors again. The
    // program's own first opens then receive the freed numbers, lowest first.
    for (int d : child.closed) ::close(d);
    // Whatever the test runner ignores or holds back, the child starts as
    // from a terminal.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    // The signal mask passes through fork and execve, so a signal blocked in the runner would stay
    // pending in the child instead of ending it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Past the limit the kernel sends SIGXFSZ, which ends a process by default. Ignored, a state
    // that survives execve, it lets the write fail with EFBIG, so the program meets an ordinary
    // error.
    if (child.file_size != RLIM_INFINITY) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are equal, so the program cannot raise its own limit again. It holds
        // for each file separately, not for their sum.
        const rlimit limit = {child.file_size, child.file_size};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Waits for the child before reading err_path, so the error text is complete, and then deletes the
// file.
Ended finish(pid_t pid, const std::string& err_path) {
    Ended ended;
    int status = 0;
    // A signal caught by the runner can interrupt the wait with EINTR. Without the retry, status
    // would still be 0 and read as a clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    const std::vector<uint8_t> err = read_bytes(err_path);
    ended.err.assign(err.begin(), err.end());
    ::unlink(err_path.c_str());
    return ended;
}

// The peak resident memory of a child that has ended, in bytes.
Ended finish_measured(pid_t pid, const std::string& err_path, long& peak_bytes) {
    Ended ended;
    int status = 0;
    rusage usage = {};
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak among
    // the children waited for so far, and so mix up successive runs.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Linux counts ru_maxrss in units of 1024 bytes: 200,000 becomes 204,800,000 bytes.
    peak_bytes = usage.ru_maxrss * 1024L;
    if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    const std::vector<uint8_t> err = read_bytes(err_path);
    ended.err.assign(err.begin(), err.end());
    ::unlink(err_path.c_str());
    return ended;
}

// The process id in the name keeps test programs running side by side apart. Within one process
// the name repeats, which works because each run has read and deleted the file before the next one
// starts.
Ended run(const Child& child) {
    const std::string err_path =
        (std::filesystem::temp_directory_path() / ("zef-safety-err-" + std::to_string(::getpid()))).string();
    return finish(start(child, err_path), err_path);
}

std::vector<std::string> zef(std::vector<std::string> args) {
    args.insert(args.begin(), ZEF_TOOL_PATH);
    return args;
}

// Looks at one level only and includes names that start with a dot, so a temporary file left
// behind shows up in a comparison.
std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

void write_text(const std::string& path, const std::string& text) { write_bytes(path, bytes_of(text)); }

// t3 of the audit: three rows, a master track and one drum.
constexpr const char* T3 =
    "bpm 125\nrows_per_beat 4\nsong_rows 3\nchannel master master-track\nchannel kick drum-synth\n"
    "route kick -> master\ntrack kick\n  0: tone_trigger=200\nend\n";

std::vector<uint8_t> compiled(const std::string& source) {
    const CompiledSong song = compile_song(source);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void. A
    // failed compile is recorded and the test goes on with whatever image there is.
    EXPECT_TRUE(song.ok());
    return song.image;
}

std::string embedded_song_source() {
    const std::vector<uint8_t> bytes = read_bytes(std::string(ZEF_SOURCE_DIR) + "/song/song.zefs");
    return std::string(bytes.begin(), bytes.end());
}

// A WAV whose RIFF and data sizes agree with its length.
void expect_whole_wav(const std::vector<uint8_t>& wav) {
    // Stops this helper before the reads at offsets 4 and 40, which a shorter file would not have.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes and the data size the 44-byte header: a file of
    // 1000 bytes must say 992 and 956. Stray text added to the file breaks both sums.
    EXPECT_EQ(u32_at(wav, 4) + 8u, wav.size());
    EXPECT_EQ(u32_at(wav, 40) + 44u, wav.size());
}

// With descriptor 1 or 2 closed, a file the program opens could receive that number, and messages
// meant for the terminal would then land inside the WAV.
TEST(Safety, DescriptorsClosedAtStartAreNotTakenByAnOutput) {
    TempDir dir;
    write_bytes(dir.file("t3.zef"), compiled(T3));
    struct Case {
        std::vector<std::string> argv;
        std::vector<int> closed;
        std::string output;  // a WAV that must come out whole
    };
    const Case cases[] = {
        {{ZEF2WAV_PATH}, {1}, "output.wav"},
        {{ZEF2WAV_PATH}, {0, 1, 2}, "output.wav"},
        {zef({"render", "t3.zef", "-o", "out.wav"}), {0, 1, 2}, "out.wav"},
        {zef({"info", "t3.zef"}), {1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0] + " with " + std::to_string(c.closed.size()) + " closed");
        // A WAV left by an earlier case could otherwise pass for this one's output. Removing a
        // file that is not there is no error.
        std::filesystem::remove(dir.file("output.wav"));
        std::filesystem::remove(dir.file("out.wav"));
        Child child;
        child.argv = c.argv;
        child.directory = dir.path();
        child.closed = c.closed;
        const Ended ended = run(child);
        EXPECT_EQ(ended.status, 0) << ended.err;
        if (!c.output.empty()) expect_whole_wav(read_bytes(dir.file(c.output)));
    }
}

// The same file is reached by another spelling, a hard link, a symbolic link or a stem's name, so
// comparing the path texts would not be enough to notice it.
TEST(Safety, EveryCommandRefusesAnOutputThatIsAnInput) {
    TempDir dir;
    const std::vector<uint8_t> module = compiled(T3);
    write_text(dir.file("s.zefs"), T3);
    write_bytes(dir.file("m.zef"), module);
    write_bytes(dir.file("g.dot"), module);
    std::filesystem::create_directory(dir.file("st"));
    write_bytes(dir.file("st/00-master.wav"), module);  // a module named as a stem
    std::filesystem::create_hard_link(dir.file("s.zefs"), dir.file("hard.zefs"));
    // The target is relative to the link's own folder, so it resolves to the m.zef beside it.
    std::filesystem::create_symlink("m.zef", dir.file("link.zef"));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Channel 0 of T3 is the master and channel 1 a drum synth, which gives the stems
    // 00-master.wav and 01-drum-synth.wav. The second does not exist yet, so the last case must be
    // recognised from the name the render would use.
    const Case cases[] = {
        {{"build", "s.zefs", "-o", "./s.zefs"}, "is the song source itself"},
        {{"build", "s.zefs", "-o", "hard.zefs"}, "is the song source itself"},
        {{"decompile", "m.zef", "-o", "./m.zef"}, "is the module itself"},
        {{"decompile", "m.zef", "-o", "link.zef"}, "is the module itself"},
        {{"graph", "g.dot", "-o", "g.dot"}, "is the module itself"},
        {{"render", "m.zef", "-o", "./m.zef"}, "is the module itself"},
        {{"render", "m.zef", "-o", "link.zef"}, "is the module itself"},
        {{"render", "st/00-master.wav", "-o", "out.wav", "--stems", "st"}, "is the module itself"},
        {{"render", "m.zef", "-o", "st/00-master.wav", "--stems", "./st"}, "is also the stem"},
        {{"render", "m.zef", "-o", "./st/01-drum-synth.wav", "--stems", "st"}, "is also the stem"},
    };
    // Taken after all the inputs are in place, so any name that appears later was made by the
    // command.
    const std::set<std::string> before = names_in(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " -o " + c.args[3]);
        Child child;
        child.argv = zef(c.args);
        child.directory = dir.path();
        const Ended ended = run(child);
        EXPECT_EQ(ended.status, 2);
        EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
        // The inputs are shared by all cases, so they are checked after each one: damage shows at
        // the case that did it.
        EXPECT_EQ(read_bytes(dir.file("m.zef")), module);
        EXPECT_EQ(read_bytes(dir.file("g.dot")), module);
        EXPECT_EQ(read_bytes(dir.file("st/00-master.wav")), module);
        EXPECT_EQ(read_bytes(dir.file("s.zefs")), bytes_of(T3));
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(names_in(dir.file("st")), std::set<std::string>{"00-master.wav"});
    }
}

// `zef render m.zef -o - 1<>m.zef`: standard output open on the input is
// refused as '-o INPUT' is, by every command that writes to it.
TEST(Safety, EveryCommandRefusesAStandardOutputThatIsTheInput) {
    TempDir dir;
    const std::vector<uint8_t> module = compiled(T3);
    write_text(dir.file("s.zefs"), T3);
    write_bytes(dir.file("m.zef"), module);
    struct Case {
        std::vector<std::string> args;
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {{"render", "m.zef", "-o", "-"}, "m.zef", "standard output is the module itself ('m.zef')"},
        {{"render", "s.zefs", "-o", "-"}, "s.zefs", "standard output is the song source itself ('s.zefs')"},
        {{"decompile", "m.zef", "-o", "-"}, "m.zef", "standard output is the module itself ('m.zef')"},
        {{"build", "s.zefs", "-o", "-"}, "s.zefs", "standard output is the song source itself ('s.zefs')"},
        {{"info", "m.zef"}, "m.zef", "standard output is the module itself"},
        {{"info", "s.zefs", "--json"}, "s.zefs", "standard output is the song source itself"},
        {{"check", "m.zef"}, "m.zef", "standard output is the module itself"},
        {{"graph", "s.zefs"}, "s.zefs", "standard output is the song source itself"},
        {{"graph", "m.zef", "-o", "-"}, "m.zef", "standard output is the module itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Child child;
        child.argv = zef(c.args);
        child.directory = dir.path();
        // start opens this file for writing without truncating it, so the program still finds the
        // input whole and has to notice by itself that its output is the same file.
        child.out = dir.file(c.input);
        const Ended ended = run(child);
        EXPECT_EQ(ended.status, 2);
        EXPECT_NE(ended.err.find(c.message), std::string::npos) << ended.err;
        EXPECT_EQ(read_bytes(dir.file("m.zef")), module);
        EXPECT_EQ(read_bytes(dir.file("s.zefs")), bytes_of(T3));
    }
    // Another file as standard output is no input.
    Child other;
    other.argv = zef({"render", "m.zef", "-o", "-"});
    other.directory = dir.path();
    // Created empty first, because start does not create the standard output file.
    write_bytes(dir.file("out.wav"), {});
    other.out = dir.file("out.wav");
    EXPECT_EQ(run(other).status, 0);
    EXPECT_GT(read_bytes(dir.file("out.wav")).size(), 44u);
}

TEST(Safety, EndlessAndOverlongInputsAreRefusedWithoutReadingThemWhole) {
    TempDir dir;
    // Sparse files: one byte past the largest module (with a module's
    // magic, so that only the length refuses it) and past the largest source.
    {
        const std::string big = dir.file("big.zef");
        write_bytes(big, {'Z', 'E', 'B', 0, 125, 4, 1});
        // The sum before the last + 1 is 1,287 + 255 * 1,769,452 = 451,211,547, the figure the
        // error message quotes, so this file has 451,211,548 bytes. It must change together with
        // the largest module size.
        std::filesystem::resize_file(big, 11 + 2 * 255 + 1 + 3 * 255 + 255 * (7 + 65535 * 27) + 1);
        const std::string long_source = dir.file("long.zefs");
        write_text(long_source, "bpm 125\n");
        // 64 MiB and one byte: 67,108,865. The added length reads as zeros and takes no real
        // writing.
        std::filesystem::resize_file(long_source, (size_t{64} << 20) + 1);
    }
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The devices never reach an end of file, so the reader has to stop by counting what it has
    // read. Messages that end in "error:" leave the reason open.
    const Case cases[] = {
        {{"decompile", "/dev/zero", "-o", "x.zefs"}, "zef: /dev/zero: error:"},
        {{"build", "/dev/zero", "-o", "x.zef"}, "zef: /dev/zero: error: too long for a song source"},
        {{"build", "/dev/urandom", "-o", "x.zef"}, "zef: /dev/urandom: error: too long for a song source"},
        {{"build", "long.zefs", "-o", "x.zef"}, "zef: long.zefs: error: too long for a song source"},
        {{"render", "/dev/urandom", "-o", "x.wav"}, "zef: /dev/urandom: error:"},
        {{"check", "big.zef"}, "zef: big.zef: error: too long for a module (the largest has 451211547 bytes)"},
        {{"decompile", "big.zef", "-o", "x.zefs"}, "zef: big.zef: error: too long for a module"},
    };
    const std::set<std::string> before = names_in(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Child child;
        child.argv = zef(c.args);
        child.directory = dir.path();
        const Ended ended = run(child);
        EXPECT_EQ(ended.status, 2);
        // rfind from position 0 tests whether the text starts with the message.
        EXPECT_EQ(ended.err.rfind(c.message, 0), 0u) << ended.err;
        // The first newline must be the last character. An empty text would also satisfy this, as
        // both sides become the largest size_t, so it relies on the check above.
        EXPECT_EQ(ended.err.find('\n'), ended.err.size() - 1) << "one line: " << ended.err;
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

TEST(Safety, AFailureAtTheEndOfARenderCommitsNoOutput) {
    TempDir dir;
    write_bytes(dir.file("t3.zef"), compiled(T3));
    // The plain WAV writers, and the export path (which choosing stems
    // takes) with its own stem writer.
    const std::vector<std::vector<std::string>> renders = {
        {"render", "t3.zef", "-o", "main.wav", "--stems", "st"},
        {"render", "t3.zef", "-o", "main.wav", "--stems", "st", "--stems-channels", "0,1"},
    };
    for (const std::vector<std::string>& args : renders) {
        // The first list has 6 words and the second 8.
        SCOPED_TRACE(args.size() > 6 ? "export path" : "plain path");
        std::filesystem::remove_all(dir.file("st"));
        // The sizes of a whole render: the main output is half a stem's size.
        Child whole;
        whole.argv = zef(args);
        whole.directory = dir.path();
        ASSERT_EQ(run(whole).status, 0);
        // This size sets the limit for the failing run, so it has to come from a render that
        // succeeded with the same arguments.
        const uintmax_t stem_size = std::filesystem::file_size(dir.file("st/00-master.wav"));
        // The main output must fit under the limit with room to spare, or it would fail before the
        // stems do and the test would miss the late failure.
        ASSERT_LT(std::filesystem::file_size(dir.file("main.wav")), stem_size - 4096);
        const std::vector<uint8_t> old = {'o', 'l', 'd'};
        // Known old contents show whether a new file was moved into place: a single committed
        // output would no longer read "old".
        for (const char* name : {"main.wav", "st/00-master.wav", "st/01-drum-synth.wav"}) {
            write_bytes(dir.file(name), old);
        }

        // One byte short of a stem: every write in the rows succeeds, and the
        // stems fail only when their last bytes are flushed, after the main
        // output is complete.
        Child failing = whole;
        failing.file_size = stem_size - 1;
        const Ended ended = run(failing);
        EXPECT_EQ(ended.status, 1);
        EXPECT_NE(ended.err.find("File too large"), std::string::npos) << ended.err;
        for (const char* name : {"main.wav", "st/00-master.wav", "st/01-drum-synth.wav"}) {
            EXPECT_EQ(read_bytes(dir.file(name)), old) << name;
        }
        // Whole sets of names are compared, so a leftover temporary file fails here too.
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"main.wav", "st", "t3.zef"}));
        EXPECT_EQ(names_in(dir.file("st")), (std::set<std::string>{"00-master.wav", "01-drum-synth.wav"}));
    }

    // A stems folder made for a render that fails is taken away again.
    for (const char* output : {"missing/main.wav", "missing/main.flac"}) {
        SCOPED_TRACE(output);
        Child no_main;
        no_main.argv = zef({"render", "t3.zef", "-o", output, "--stems", "new"});
        no_main.directory = dir.path();
        // The folder "missing" does not exist, so the main output cannot be created. That is a
        // failure of the system, status 1, not a refusal.
        EXPECT_EQ(run(no_main).status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
    }
}

// The audit's widest module: 254 poly synths of 10 voices, all sent to the
// master, at the slowest tempo (88,200 frames a row).
std::string widest_song() {
    // At one beat a minute and 30 rows a beat, a row lasts 60 / 30 = 2 seconds, or 88,200 frames
    // at 44,100 a second.
    std::string source = "bpm 1\nrows_per_beat 30\nsong_rows 1\nchannel master master-track\n";
    for (int i = 1; i <= 254; ++i) source += "channel p" + std::to_string(i) + " poly-synth voices=10\n";
    for (int i = 1; i <= 254; ++i) source += "route p" + std::to_string(i) + " -> master\n";
    return source;
}

TEST(Safety, TheThreadedWalkTakesAtMostTwiceTheMemoryOfOneThreadAndAFixedAmount) {
    TempDir dir;
    write_bytes(dir.file("wide.zef"), compiled(widest_song()));
    long peak[2] = {0, 0};
    const char* threads[2] = {"1", "4"};
    for (int i = 0; i < 2; ++i) {
        Child child;
        child.argv = zef({"render", "wide.zef", "-o", "out.wav", "--threads", threads[i]});
        child.directory = dir.path();
        const std::string err_path = dir.file(".err");
        const Ended ended = finish_measured(start(child, err_path), err_path, peak[i]);
        // ASSERT, since the peak of a run that failed early would make the comparison below
        // meaningless.
        ASSERT_EQ(ended.status, 0) << ended.err;
    }
    // The fixed amount is 64 MiB: if one thread peaks at 100 MiB, four may take up to 264 MiB.
    EXPECT_LE(peak[1], 2 * peak[0] + (long{64} << 20)) << "one thread " << peak[0] << " bytes, four " << peak[1];
}

TEST(Safety, ASignalRemovesTheTemporaryFilesAndKeepsTheEarlierOutput) {
    TempDir dir;
    write_bytes(dir.file("song.zef"), compiled(embedded_song_source()));
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    // A Graphviz that takes its time, so that the signal comes while the
    // drawing's temporary file waits for it.
    std::filesystem::create_directory(dir.file("bin"));
    // exec replaces the shell by sleep, so no extra shell stays behind. Its 2 seconds outlast the
    // 100 milliseconds the test waits before sending the signal.
    write_text(dir.file("bin/dot"), "#!/bin/sh\nexec sleep 2\n");
    std::filesystem::permissions(dir.file("bin/dot"), std::filesystem::perms::owner_all);
    struct Case {
        std::vector<std::string> argv;
        const char* output;
    };
    const Case programs[] = {
        {zef({"render", "song.zef", "-o", "out.wav", "--threads", "1", "--stems", "st"}), "out.wav"},
        {{ZEF2WAV_PATH}, "output.wav"},
        {zef({"graph", "song.zef", "-o", "g.svg"}), "g.svg"},
    };
    for (const Case& program : programs) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(program.argv[0] + " " + ::strsignal(signal_number));
            // The stems folder must be absent at the start, so that the command makes it and is
            // the one to take it away.
            std::filesystem::remove_all(dir.file("st"));
            write_bytes(dir.file(program.output), earlier);
            const std::set<std::string> before = names_in(dir.path());
            Child child;
            child.argv = program.argv;
            child.directory = dir.path();
            child.path_first = dir.file("bin");
            // Beside the test folder, not in it: for a folder /tmp/abc this is /tmp/abc.err.
            // Inside, it would count as a new name in the comparison with before.
            const std::string err_path = dir.file("../" + dir.path().filename().string() + ".err");
            // start instead of run, because the process id is needed while the program is still
            // working.
            const pid_t pid = start(child, err_path);
            // Wait for the temporary file, then let the render run a little.
            const std::string prefix = std::string(".") + program.output + ".";
            bool writing = false;
            // Up to 5000 pauses of 2 milliseconds, so it gives up after 10 seconds or a little
            // more.
            for (int i = 0; i < 5000 && !writing; ++i) {
                for (const std::string& name : names_in(dir.path())) writing |= name.rfind(prefix, 0) == 0;
                if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // EXPECT lets the test go on when no temporary file came, so the child is still
            // signalled and waited for.
            EXPECT_TRUE(writing);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::kill(pid, signal_number);
            const Ended ended = finish(pid, err_path);
            // The process must die of the signal itself. Cleaning up and then calling exit, even
            // with a status such as 130, would leave ended.signal at 0.
            EXPECT_EQ(ended.signal, signal_number) << ended.err;
            EXPECT_EQ(read_bytes(dir.file(program.output)), earlier);
            // Nothing new: no temporary file, and no stems folder either (the
            // command made it, so it goes with the stems' temporary files).
            EXPECT_EQ(names_in(dir.path()), before);
        }
    }
}

TEST(Safety, AnErrorLineShowsTheSourcesControlBytesEscaped) {
    TempDir dir;
    // On a terminal the first sequence sets the window title and the second clears the screen, so
    // printing them raw would let a song file act on the user's terminal.
    write_text(dir.file("esc.zefs"), "bpm 125\nrows_per_beat 4\n\x1b]0;owned\x07\x1b[2J 1\n");
    // Every command that compiles a source says it the same way.
    const std::vector<std::vector<std::string>> commands = {
        {"build", "esc.zefs", "-o", "esc.zef"}, {"render", "esc.zefs", "-o", "esc.zef"},
        {"check", "esc.zefs"}, {"info", "esc.zefs"}, {"graph", "esc.zefs"}};
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        Child child;
        child.argv = zef(args);
        child.directory = dir.path();
        const Ended ended = run(child);
        EXPECT_EQ(ended.status, 2);
        EXPECT_NE(ended.err.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << ended.err;
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // fail the comparison, though they are not the control bytes meant here.
        for (const char c : ended.err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
        EXPECT_FALSE(std::filesystem::exists(dir.file("esc.zef")));
    }
}

TEST(Safety, AWriteErrorOnStandardOutputFailsTheCommand) {
    TempDir dir;
    write_text(dir.file("s.zefs"), T3);
    write_bytes(dir.file("m.zef"), compiled(T3));
    const std::vector<std::vector<std::string>> cases = {
        {"check", "m.zef"},
        {"info", "m.zef"},
        {"info", "m.zef", "--json"},
        {"graph", "m.zef"},
        {"render", "m.zef", "-o", "-"},
        {"decompile", "m.zef", "-o", "-"},
        {"build", "s.zefs", "-o", "-"},
        {"--help"},
        {"--version"},
        {"render", "--help"},
    };
    for (const std::vector<std::string>& args : cases) {
        // "--help" and "--version" stand alone, so there is no second word to show for them.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Child child;
        child.argv = zef(args);
        child.directory = dir.path();
        // Each write to /dev/full fails with ENOSPC. Short output such as the version may sit in a
        // buffer until it is flushed, so a program has to check the flush as well as the writes.
        child.out = "/dev/full";
        const Ended ended = run(child);
        EXPECT_EQ(ended.status, 1);
        EXPECT_NE(ended.err.find("standard output"), std::string::npos) << ended.err;
        EXPECT_NE(ended.err.find("No space left on device"), std::string::npos) << ended.err;
        EXPECT_EQ(ended.err.find('\n'), ended.err.size() - 1) << "one line: " << ended.err;
    }
}

}  // namespace
}  // namespace zef
