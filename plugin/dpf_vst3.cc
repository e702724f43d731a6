// The framework's VST3 plugin, from the copy that cmake/plugin.cmake makes
// with the component state of plugin/vst3_state.h (the rest of
// DistrhoPluginMain.cpp as it is).
#include "src/DistrhoPlugin.cpp"
#include "DistrhoPluginVST3.cpp"

#define DISTRHO_IS_STANDALONE 0
#include "src/DistrhoUtils.cpp"
