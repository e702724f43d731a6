// What the plugin framework builds: one synthesizer plugin with a stereo
// output, a song as its state, and the host's transport.
#pragma once

#define DISTRHO_PLUGIN_NAME "zef"
#define DISTRHO_PLUGIN_URI "urn:zef:plugin"
#define DISTRHO_PLUGIN_CLAP_ID "org.example.zef"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_TIMEPOS 1
#define DISTRHO_PLUGIN_WANT_STATE 1
// getState is asked at every save: a song loaded from a file is saved as
// its source.
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1

// The song's state key is urn:zef:song (an atom:String); the file
// parameter is DISTRHO_PLUGIN_URI "#file" (a patch:writable atom:Path).
#define DISTRHO_PLUGIN_LV2_STATE_PREFIX "urn:zef:"

#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:InstrumentPlugin"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth|Stereo"
#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "stereo"
