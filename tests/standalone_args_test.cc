// zef2wav's arguments: --help and --version print and write nothing, any
// other argument is a usage error, and output it could not write to its
// standard output fails the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/test_files.h"
#include "zef/zef.h"

namespace zef {
namespace {

using test::TempDir;

// The help text as dist/zef2wav.md gives it (the block the manual page shows).
std::string documented_help() {
    std::ifstream in(std::string(ZEF_SOURCE_DIR) + "/dist/zef2wav.md");
    std::string line;
    // The empty body skips everything up to and including the marker, leaving the stream at the
    // opening fence.
    while (std::getline(in, line) && line != "<!-- zef2wav help: zef2wav -->") {
    }
    std::getline(in, line);  // the fence
    std::string text;
    while (std::getline(in, line) && line != "```") text += line + "\n";
    // Each line gets back the newline that getline removed, so the text ends in one. If the file
    // or the marker is not found, the result is empty.
    return text;
}

// Dot files are counted too, which is why a test must remove its own .err before it expects an
// empty directory.
size_t entries(const std::filesystem::path& directory) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) (void)entry, ++count;
    return count;
}

TEST(Standalone, HelpAndVersionPrintAndWriteNothingOtherArgumentsAreUsageErrors) {
    struct Case {
        const char* arguments;
        int status;
        std::string out;  // its beginning
        const char* err;  // part of standard error
    };
    // The quoted '' reaches the program through the shell as one empty argument, which is not the
    // same as giving none. "--help extra" shows that a bad argument after a valid option still
    // refuses the run, with no help printed.
    const Case cases[] = {
        {"--help", 0, documented_help(), ""},
        {"-h", 0, documented_help(), ""},
        {"--version", 0, std::string("zef2wav ") + zef_version() + "\ncommit: ", ""},
        {"song.zef", 2, "", "zef2wav: error: unexpected argument 'song.zef'\nusage: zef2wav [--help | --version]\n"},
        {"--quiet", 2, "", "zef2wav: error: unknown option '--quiet'\n"},
        {"--help extra", 2, "", "zef2wav: error: unexpected argument 'extra'\n"},
        {"''", 2, "", "zef2wav: error: unexpected argument ''\n"},
    };
    // An empty help text would match the beginning of whatever the program prints, so the help
    // cases mean something only once this holds.
    ASSERT_NE(documented_help().find("usage: zef2wav"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        TempDir dir;
        // The program runs inside the fresh directory, so a file it wrote under a relative name
        // would be found by the count below.
        const auto result = test::run("cd '" + dir.path().string() + "' && " + ZEF2WAV_PATH + " " + c.arguments +
                                      " 2> .err");
        EXPECT_EQ(result.status, c.status);
        if (c.status == 0) {
            // Only the beginning is compared, which leaves the commit after "commit: " free to
            // differ between builds.
            EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
        } else {
            EXPECT_EQ(result.out, "");
        }
        std::ifstream err_file(dir.file(".err"));
        std::stringstream err;
        err << err_file.rdbuf();
        EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
        std::filesystem::remove(dir.file(".err"));
        EXPECT_EQ(entries(dir.path()), 0u) << "it wrote a file";
    }
}

TEST(Standalone, AFailedWriteToStandardOutputFailsTheRun) {
    for (const char* arguments : {"", "--help", "--version"}) {
        SCOPED_TRACE(arguments);
        TempDir dir;
        // On Linux every write to /dev/full fails for lack of space. The redirections belong to
        // the program alone, so echo still writes its exit status to the output that run captures.
        const auto result = test::run("cd '" + dir.path().string() + "' && " + ZEF2WAV_PATH + " " + arguments +
                                      " > /dev/full 2> .err; echo $?");
        // A failed write gives status 1, apart from the 2 of a usage error. The empty argument
        // string shows that a run without arguments is held to this as well.
        EXPECT_EQ(result.out, "1\n");
        std::ifstream err_file(dir.file(".err"));
        std::string line;
        std::getline(err_file, line);
        EXPECT_EQ(line, "zef2wav: error: writing standard output: No space left on device");
    }
}

}  // namespace
}  // namespace zef
