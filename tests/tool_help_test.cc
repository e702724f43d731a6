// Every command's --help is the block of the command reference that names
// it, and each one names the options its command takes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/tool_fixture.h"

namespace zef {
namespace {

// The "zef help" blocks of docs/zef.md, read here on their own.
std::map<std::string, std::string> reference_blocks() {
    // A file that cannot be opened gives no lines, so the map comes back empty and the count check
    // in the test fails.
    std::ifstream in(std::string(ZEF_SOURCE_DIR) + "/docs/zef.md");
    std::map<std::string, std::string> blocks;
    std::string line;
    std::string name;
    std::string text;
    bool inside = false;
    while (std::getline(in, line)) {
        // A block is stored only when its closing fence is reached; one left open at the end of
        // the file is dropped. Each line gets its newline back, so the text can be compared byte
        // for byte.
        if (inside) {
            if (line == "```") {
                blocks[name] = text;
                inside = false;
            } else {
                text += line + "\n";
            }
        } else if (line.rfind("<!-- zef help: ", 0) == 0) {
            // The marker before the name is 15 characters long. In "<!-- zef help: render -->" the
            // " -->" starts at 21, so 21 - 15 = 6 characters are taken: "render".
            name = line.substr(15, line.find(" -->") - 15);
            text.clear();
            std::getline(in, line);  // the opening fence
            inside = true;
        }
    }
    return blocks;
}

TEST(ToolHelp, EveryCommandPrintsItsBlockOfTheReference) {
    const std::map<std::string, std::string> blocks = reference_blocks();
    test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string block;
        std::vector<std::string> mentions;  // options the help must name
    };
    const std::vector<Case> cases = {
        {{"--help"}, "zef", {"render", "info", "graph", "check", "build", "decompile", "play", "watch", "diff", "size", "import", "--version"}},
        {{"render", "--help"}, "render",
         {"-o OUT", "--format", "--stems", "--mute", "--solo", "--rows", "--stats", "--quiet", "--threads"}},
        {{"info", "--help"}, "info", {"--json"}},
        {{"graph", "--help"}, "graph", {"-o FILE"}},
        {{"check", "-h"}, "check", {"usage: zef check MODULE"}},
        {{"build", "--help"}, "build", {"-o MODULE"}},
        {{"decompile", "--help"}, "decompile", {"-o SONG"}},
        {{"play", "--help"}, "play", {"--rows", "--loop", "--loop=N", "--mute", "--solo", "--threads", "--device", "--watch"}},
        {{"watch", "--help"}, "watch", {"options of zef play"}},
        {{"diff", "--help"}, "diff", {"--json", "--song-only", "--stems", "--play", "--device DEV"}},
        {{"size", "--help"}, "size", {"--json", "--budget BYTES", "--against OLD", "--shrink -o OUT"}},
        {{"import", "--help"}, "import", {"-o SONG.zefs", "--template", "--map", "--rows-per-beat", ".mid"}},
    };
    // Catches a block added to the reference without a case here.
    EXPECT_EQ(blocks.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        // Stops the test before blocks.at() could throw for a missing name.
        ASSERT_EQ(blocks.count(c.block), 1u);
        const test::ToolResult r = test::run_zef(dir, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, blocks.at(c.block));
        // The output already equals the reference, so this guards the reference itself: an option
        // dropped from both would pass the comparison above but fail here.
        for (const std::string& option : c.mentions) EXPECT_TRUE(test::contains(r.out, option)) << option;
    }
}

}  // namespace
}  // namespace zef
