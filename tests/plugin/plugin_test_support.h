// What the plugin tests share: the song files and the tool's float render
// of them, to compare the plugins' output with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zef_plugin_test {

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string small_song_path() { return std::string(ZEF_SOURCE_DIR) + "/tests/playback/small.zefs"; }

// `zef COMMAND` with the arguments; fails the test when it fails.
inline void run_tool(const std::string& arguments) {
    const std::string command = std::string("'") + ZEF_TOOL_PATH + "' " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// `zef render SONG --format f32`: interleaved left and right samples.
inline std::vector<float> tool_render(const std::string& song) {
    const std::string out = ::testing::TempDir() + "/plugin_reference.raw";
    run_tool("render '" + song + "' -o '" + out + "' --format f32 2>/dev/null");
    const std::string bytes = read_bytes(out);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The first sample (as an interleaved index) where two renders differ, or
// -1 when they are the same, sample for sample, over their whole length.
inline long long first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

}  // namespace zef_plugin_test
