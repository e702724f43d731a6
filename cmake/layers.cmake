# The library in layers, each a static library of its own folders that sees
# only those folders and the folders of the layers it links: an include of a
# higher layer does not compile, and a call into one does not link. The
# includes stay root-relative ("dsp/units.h"): each target's include path
# holds a directory of its own under build/layers with one symbolic link per
# folder it may read (build/layers/zef_dsp/dsp -> <source>/dsp).
#
# Lowest first (docs/architecture.md draws them):
#   zef_dsp       dsp/                          filters, tables, units
#   zef_engine    engine/                       the device interface, the mixer, the walks
#   zef_devices   instruments/ effects/ devices/  every device and the kind registry
#   zef_format    format/                       the module file: reading, checking, writing
#   zef_song      song/                         a loaded song: its devices, clock and state
#   zef_language  language/                     the song language's compiler and decompiler
#   zef_report    report/                       what `zef info` and `zef check` print
#   zef_render    render/                       the row loop and the WAV samples
#   zef_api       api/ include/zef/             the C interface
# The installed library (libzef.a, zef::zef) bundles these; host/, export/
# and the programs sit on top of them.

set(ZEF_LAYER_DIR ${PROJECT_BINARY_DIR}/layers)
# Every layer, lowest first, as zef_layer adds them.
set_property(GLOBAL PROPERTY ZEF_LAYERS "")

# zef_sees(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>...): puts the
# folders (relative to the source tree) on the target's include path under
# their own names, and nothing else of the tree.
function(zef_sees target scope)
  set(dir ${ZEF_LAYER_DIR}/${target})
  file(MAKE_DIRECTORY ${dir})
  set(names "")
  foreach(folder IN LISTS ARGN)
    get_filename_component(name ${folder} NAME)
    list(APPEND names ${name})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${dir}/${name} SYMBOLIC)
  endforeach()
  # A folder taken out of the list is no longer seen.
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(entry IN LISTS entries)
    get_filename_component(name ${entry} NAME)
    if(NOT name IN_LIST names)
      file(REMOVE ${entry})
    endif()
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${dir}>)
endfunction()

# zef_layer(<target> FOLDERS <folder>... [LINKS <target>...]): a static
# library of the folders' sources that sees them and the layers it links.
function(zef_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "FOLDERS;LINKS")
  set(sources "")
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cc)
    list(APPEND sources ${found})
  endforeach()
  add_library(${target} STATIC ${sources})
  zef_sees(${target} PUBLIC ${ARG_FOLDERS})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  set_target_properties(${target} PROPERTIES ZEF_FOLDERS "${ARG_FOLDERS}")
  set_property(GLOBAL APPEND PROPERTY ZEF_LAYERS ${target})
endfunction()

find_package(Threads REQUIRED)

zef_layer(zef_dsp FOLDERS dsp)
zef_layer(zef_engine FOLDERS engine LINKS zef_dsp Threads::Threads)
zef_layer(zef_devices FOLDERS instruments effects devices LINKS zef_engine)
zef_layer(zef_format FOLDERS format LINKS zef_devices)
zef_layer(zef_song FOLDERS song LINKS zef_format)
zef_layer(zef_language FOLDERS language LINKS zef_format)
zef_layer(zef_report FOLDERS report LINKS zef_language)
zef_layer(zef_render FOLDERS render LINKS zef_song)
zef_layer(zef_midi FOLDERS midi LINKS zef_language)
zef_layer(zef_api FOLDERS api include/zef LINKS zef_render zef_language zef_report zef_midi)
target_compile_definitions(zef_api PRIVATE ZEF_VERSION="${PROJECT_VERSION}")
get_property(ZEF_LIBRARY_LAYERS GLOBAL PROPERTY ZEF_LAYERS)

# Block loops with a choice per sample vectorise only when comparisons may
# be assumed not to trap. The values are the same: nothing is reassociated,
# contracted or flushed, and every rounding stays where it is.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/effects/compressor.cc
  ${PROJECT_SOURCE_DIR}/effects/modulated_delay.cc
  PROPERTIES COMPILE_OPTIONS "-fno-trapping-math")

# The library as embedders get it: every layer's objects in one archive,
# which shows only the public header (installed as libzef.a, zef::zef; see
# cmake/install.cmake).
add_library(zefengine STATIC)
foreach(layer IN LISTS ZEF_LIBRARY_LAYERS)
  target_sources(zefengine PRIVATE $<TARGET_OBJECTS:${layer}>)
endforeach()
set_target_properties(zefengine PROPERTIES LINKER_LANGUAGE CXX)
target_include_directories(zefengine PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(zefengine PUBLIC Threads::Threads)

# What only the standalone programs need: the banner, the progress bar, the
# silent audio device, and outputs that a failure or a signal never leaves
# half-written (which the export formats write through too).
zef_layer(zef_host FOLDERS host LINKS zef_render)

# What the tests, the fuzzers and the benchmarks look into: every layer, the
# host, and their shared fixtures (testing/, tests/, fuzz/).
add_library(zef_internals INTERFACE)
zef_sees(zef_internals INTERFACE testing tests fuzz)
target_link_libraries(zef_internals INTERFACE zef_api zef_host)

# build/layers/layers.txt: one line per layer and program, as the build has
# them, for the layer test (tests/layers_test.sh) and the picture
# (docs/architecture.sh):
#   layer|<target>|<archive>|<folders>|<links>|<include dirs>|<definitions>
#   program|<target>|||<links>||
#   bundle|zefengine|<archive>||<the layers it holds>||
# (lists separated by ';'), written once every target has its links.
function(zef_write_layer_table)
  get_property(layers GLOBAL PROPERTY ZEF_LAYERS)
  set(table "")
  foreach(layer IN LISTS layers)
    get_target_property(folders ${layer} ZEF_FOLDERS)
    string(APPEND table "layer|${layer}|$<TARGET_FILE:${layer}>|${folders}|$<TARGET_PROPERTY:${layer},LINK_LIBRARIES>|"
                        "$<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>|$<TARGET_PROPERTY:${layer},COMPILE_DEFINITIONS>\n")
  endforeach()
  string(APPEND table "bundle|zefengine|$<TARGET_FILE:zefengine>||${ZEF_LIBRARY_LAYERS}||\n")
  foreach(program zef zef2wav)
    string(APPEND table "program|${program}|||$<TARGET_PROPERTY:${program},LINK_LIBRARIES>||\n")
  endforeach()
  file(GENERATE OUTPUT ${ZEF_LAYER_DIR}/layers.txt CONTENT "${table}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zef_write_layer_table)
