# The synthesizer as an LV2, CLAP and VST3 plugin (plugin/), built on the
# DISTRHO Plugin Framework that Debian's dpf-source installs (its sources
# are compiled into each plugin; the CLAP and VST3 interfaces come with
# them, so nothing else is needed). On where the framework is found:
#   build/plugin/lv2/zef.lv2/    zef.so, manifest.ttl and zef.ttl (written by
#                                the framework's generator from the built plugin)
#   build/plugin/clap/zef.clap   the CLAP plugin, with an entry of its own
#                                (plugin/clap_entry.cc) around the framework's
#   build/plugin/vst3/zef.vst3/  Contents/<arch>-linux/zef.so, from a copy of the
#                                framework's VST3 source with a component state
#                                of its own (plugin/vst3_state.h)
# (each format in a folder of its own, as hosts search them: LV2_PATH=
# build/plugin/lv2, CLAP_PATH=build/plugin/clap, VST3_PATH=build/plugin/vst3).
# The plugin is a client of zef/zef.h only: it links the library as
# embedders get it, built position-independent for that.
option(ZEF_PLUGIN "Build the LV2, CLAP and VST3 plugin (needs dpf-source)" ON)
set(ZEF_PLUGIN_BUILT OFF)
find_path(ZEF_DPF_DIR distrho/DistrhoPluginMain.cpp PATHS /usr/share/dpf NO_CACHE)
if(ZEF_PLUGIN AND NOT ZEF_DPF_DIR)
  message(STATUS "DPF (dpf-source) not found: the plugin is not built")
endif()

if(ZEF_PLUGIN AND ZEF_DPF_DIR)
  set(ZEF_PLUGIN_BUILT ON)
  set(ZEF_PLUGIN_DIR ${PROJECT_BINARY_DIR}/plugin)
  set_target_properties(${ZEF_LIBRARY_LAYERS} zefengine PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # The state's bytes to and from a song, apart for the fuzzer and the
  # tests.
  add_library(zef_plugin_state STATIC plugin/song_state.cc plugin/clap_state.cc)
  zef_sees(zef_plugin_state PUBLIC plugin)
  target_include_directories(zef_plugin_state SYSTEM PUBLIC ${ZEF_DPF_DIR}/distrho/src)
  target_link_libraries(zef_plugin_state PUBLIC zefengine)
  set_target_properties(zef_plugin_state PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  # What every format shares: the song's player and the plugin class (the
  # framework's headers only).
  add_library(zef_plugin_core STATIC plugin/song_player.cc plugin/zef_plugin.cc)
  zef_sees(zef_plugin_core PUBLIC plugin)
  target_include_directories(zef_plugin_core PUBLIC ${PROJECT_SOURCE_DIR}/plugin)
  target_include_directories(zef_plugin_core SYSTEM PUBLIC ${ZEF_DPF_DIR}/distrho ${ZEF_DPF_DIR}/distrho/src)
  target_link_libraries(zef_plugin_core PUBLIC zef_plugin_state zefengine Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(zef_plugin_core PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  # The framework's own sources: its warnings are not ours to fix.
  set(ZEF_DPF_MAIN ${ZEF_DPF_DIR}/distrho/DistrhoPluginMain.cpp)
  set_source_files_properties(${ZEF_DPF_MAIN} ${PROJECT_SOURCE_DIR}/plugin/dpf_clap.cc PROPERTIES COMPILE_OPTIONS -w)

  # zef_plugin_module(<format> <output folder> <output name> <suffix> <exports> <main source> [sources...])
  function(zef_plugin_module format folder name suffix exports)
    set(target zef_plugin_${format})
    add_library(${target} MODULE ${ARGN})
    string(TOUPPER ${format} upper)
    target_compile_definitions(${target} PRIVATE DISTRHO_PLUGIN_TARGET_${upper})
    target_link_libraries(${target} PRIVATE zef_plugin_core)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ${suffix}
      LIBRARY_OUTPUT_DIRECTORY ${folder}
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${ZEF_DPF_DIR}/utils/symbols/${exports}.version -Wl,--no-undefined
      -Wl,-z,relro -Wl,-z,now)
  endfunction()

  zef_plugin_module(lv2 ${ZEF_PLUGIN_DIR}/lv2/zef.lv2 zef .so lv2-dsp ${ZEF_DPF_MAIN})
  add_executable(zef_lv2_ttl_generator ${ZEF_DPF_DIR}/utils/lv2-ttl-generator/lv2_ttl_generator.c)
  target_compile_options(zef_lv2_ttl_generator PRIVATE -w)
  target_link_libraries(zef_lv2_ttl_generator PRIVATE ${CMAKE_DL_LIBS})
  add_custom_command(TARGET zef_plugin_lv2 POST_BUILD
    COMMAND zef_lv2_ttl_generator $<TARGET_FILE:zef_plugin_lv2> > /dev/null
    WORKING_DIRECTORY ${ZEF_PLUGIN_DIR}/lv2/zef.lv2
    COMMENT "Writing the LV2 plugin's Turtle files"
    VERBATIM)
  add_dependencies(zef_plugin_lv2 zef_lv2_ttl_generator)

  # The framework's CLAP entry is renamed, and ours, which wraps it, is
  # the one the plugin exports.
  zef_plugin_module(clap ${ZEF_PLUGIN_DIR}/clap zef .clap clap plugin/dpf_clap.cc plugin/clap_entry.cc)

  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(ZEF_VST3_ARCH x86_64)
  else()
    set(ZEF_VST3_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # The framework's VST3 plugin with its component state the song's bytes
  # (plugin/vst3_state.h): its own setState and getState are renamed and
  # ours put in front of them, in a copy made here.
  set(vst3_source ${ZEF_DPF_DIR}/distrho/src/DistrhoPluginVST3.cpp)
  file(READ ${vst3_source} vst3_text)
  set(set_state "    v3_result setState(v3_bstream** const stream)\n")
  set(get_state "    v3_result getState(v3_bstream** const stream)\n")
  string(FIND "${vst3_text}" "${set_state}" set_at)
  string(FIND "${vst3_text}" "${get_state}" get_at)
  if(set_at LESS 0 OR get_at LESS 0)
    message(FATAL_ERROR "DPF's VST3 source has no setState or getState to take over: ${vst3_source}")
  endif()
  string(REPLACE "${set_state}"
    "    v3_result setState(v3_bstream** const stream) { return zef_plugin::vst3_set_state(stream, fPlugin, fStateMap); }\n    v3_result dpfSetState(v3_bstream** const stream)\n"
    vst3_text "${vst3_text}")
  string(REPLACE "${get_state}"
    "    v3_result getState(v3_bstream** const stream) { return zef_plugin::vst3_get_state(stream, fPlugin); }\n    v3_result dpfGetState(v3_bstream** const stream)\n"
    vst3_text "${vst3_text}")
  set(ZEF_VST3_MAIN ${ZEF_PLUGIN_DIR}/source/DistrhoPluginVST3.cpp)
  file(CONFIGURE OUTPUT ${ZEF_VST3_MAIN} CONTENT
    "// Made by cmake/plugin.cmake from ${vst3_source}.\n#include \"plugin/vst3_state.h\"\n\n@vst3_text@" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vst3_source})
  set_source_files_properties(${PROJECT_SOURCE_DIR}/plugin/dpf_vst3.cc PROPERTIES COMPILE_OPTIONS -w)
  zef_plugin_module(vst3 ${ZEF_PLUGIN_DIR}/vst3/zef.vst3/Contents/${ZEF_VST3_ARCH}-linux zef .so vst3
    plugin/dpf_vst3.cc)
  target_include_directories(zef_plugin_vst3 PRIVATE ${ZEF_PLUGIN_DIR}/source)

  add_custom_target(zef_plugins ALL DEPENDS zef_plugin_lv2 zef_plugin_clap zef_plugin_vst3)
endif()
