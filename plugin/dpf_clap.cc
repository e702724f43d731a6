// The framework's CLAP plugin, with its entry point renamed: the plugin
// exports the one of plugin/clap_entry.cc, which wraps this one.
#define clap_entry zef_dpf_clap_entry
#include "DistrhoPluginMain.cpp"
