// Build-time generator: reads the command reference (docs/zef.md) and writes
// a C++ source with the help text of every command, so that `--help` and the
// reference come from one source.
//
//   zef_help_texts docs/zef.md help_texts.cc
//
// A help text is the fenced block that follows a line
// "<!-- zef help: NAME -->" (NAME "zef" for the tool's own help).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zef_help_texts REFERENCE.md OUTPUT.cc\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "zef_help_texts: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string marker = "<!-- zef help: ";
    std::map<std::string, std::string> texts;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind(marker, 0) != 0) continue;
        const size_t end = line.find(" -->", marker.size());
        if (end == std::string::npos) {
            std::cerr << argv[1] << ":" << number << ": a help marker ends with ' -->'\n";
            return 1;
        }
        const std::string name = line.substr(marker.size(), end - marker.size());
        if (!std::getline(in, line) || line.rfind("```", 0) != 0) {
            std::cerr << argv[1] << ":" << number + 1 << ": the help of '" << name << "' is a fenced block\n";
            return 1;
        }
        ++number;
        std::string text;
        bool closed = false;
        while (std::getline(in, line)) {
            ++number;
            if (line == "```") {
                closed = true;
                break;
            }
            if (line.find(")zefhelp\"") != std::string::npos) {
                std::cerr << argv[1] << ":" << number << ": the help text holds its own delimiter\n";
                return 1;
            }
            text += line + "\n";
        }
        if (!closed || !texts.emplace(name, text).second) {
            std::cerr << argv[1] << ": the help of '" << name << "' is unclosed or given twice\n";
            return 1;
        }
    }
    std::ostringstream out;
    out << "// Generated at build time from docs/zef.md; do not edit.\n"
           "#include \"tool/help.h\"\n\n"
           "namespace zef::tool {\n\n"
           "const HelpText HELP_TEXTS[] = {\n";
    for (const auto& [name, text] : texts) out << "    {\"" << name << "\", R\"zefhelp(" << text << ")zefhelp\"},\n";
    out << "};\n"
           "const size_t HELP_TEXT_COUNT = " << texts.size() << ";\n\n"
           "}  // namespace zef::tool\n";
    const std::string temporary = std::string(argv[2]) + ".tmp";
    {
        std::ofstream file(temporary);
        file << out.str();
        if (!file.flush()) {
            std::cerr << "zef_help_texts: cannot write " << temporary << "\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[2]) != 0) {
        std::cerr << "zef_help_texts: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
