// Runs the zef tool as a user would, without a shell, and keeps what it said.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/test_files.h"

extern char** environ;

namespace zef::test {

struct ToolResult {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out;  // standard output, read through a pipe
    std::string err;  // standard error
};

// `zef ARGS...` with standard output on a pipe and standard error in a file
// of `dir`. `environment` entries ("PATH=...") replace the inherited ones.
inline ToolResult run_zef(const TempDir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {}) {
    ToolResult result;
    std::vector<std::string> words = {ZEF_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words(environment);
    std::vector<char*> envp;
    for (std::string& word : env_words) envp.push_back(word.data());
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : environment) replaced |= entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    const std::string err_path = dir.file(".stderr");
    int out[2];
    if (::pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return result;
    }
    char chunk[65536];
    ssize_t got;
    while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) result.out.append(chunk, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<uint8_t> err = read_bytes(err_path);
    result.err.assign(err.begin(), err.end());
    ::unlink(err_path.c_str());
    return result;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace zef::test
