// The subcommands of the zef tool. Each takes the arguments after its name
// and returns the exit status: 0 success, 1 input/output failure, 2 usage
// error or invalid module.
#pragma once

#include <string>
#include <vector>

namespace zef::tool {

using Arguments = std::vector<std::string>;

int run_render(const Arguments& args);
int run_check(const Arguments& args);
int run_info(const Arguments& args);
int run_graph(const Arguments& args);
int run_build(const Arguments& args);
int run_decompile(const Arguments& args);
int run_play(const Arguments& args);
int run_watch(const Arguments& args);
int run_diff(const Arguments& args);
int run_size(const Arguments& args);

}  // namespace zef::tool
