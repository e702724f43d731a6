# Audio output for `zef play` and `zef watch`: ALSA (Debian: libasound2-dev),
# found through pkg-config. Without it the tool builds without playback and
# `zef play` says how to build with it.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ALSA IMPORTED_TARGET alsa)
endif()
if(ALSA_FOUND)
  message(STATUS "zef play: audio output through ALSA ${ALSA_VERSION}")
  target_sources(zef PRIVATE ${PROJECT_SOURCE_DIR}/tool/playback/alsa_output.cc)
  target_compile_definitions(zef PRIVATE ZEF_HAVE_ALSA)
  target_link_libraries(zef PRIVATE PkgConfig::ALSA)
  zef_add_feature(playback)  # shown by zef --version
else()
  message(STATUS "zef play: ALSA not found (libasound2-dev); building without audio output")
endif()

# Tests through real ALSA: its file plugin captures the exact bytes that
# reach the device; the terminal interface runs under tmux.
if(ALSA_FOUND AND ZEF_TESTS)
  add_test(NAME Playback.DeviceGetsTheRenderedSamples
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/playback/play_test.sh $<TARGET_FILE:zef>
            ${PROJECT_SOURCE_DIR}/tests/playback/small.zefs)
  add_test(NAME Playback.DiffPlaysBothVersionsAroundTheChange
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/playback/diff_play_test.sh $<TARGET_FILE:zef>
            ${PROJECT_SOURCE_DIR}/tests/playback/small.zefs)
  find_program(ZEF_TMUX tmux)
  if(ZEF_TMUX)
    add_test(NAME Playback.TerminalInterface
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/playback/screen_test.sh $<TARGET_FILE:zef>
              ${PROJECT_SOURCE_DIR}/tests/playback/small.zefs)
    add_test(NAME Playback.NoteModePlaysTheSelectedChannel
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/playback/notes_test.sh $<TARGET_FILE:zef>
              ${PROJECT_SOURCE_DIR}/tests/playback/small.zefs)
  else()
    message(STATUS "zef play: tmux not found; the terminal interface's test is left out")
  endif()
endif()

# The save-to-hear benchmark (no audio device needed): rebuild, pre-roll and
# swap of the embedded song at its end.
if(ZEF_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(zef_swap_bench ${PROJECT_SOURCE_DIR}/bench/swap_bench.cc)
  target_link_libraries(zef_swap_bench PRIVATE zef_internals benchmark::benchmark)
  target_compile_definitions(zef_swap_bench PRIVATE ZEF_SONG_SOURCE="${PROJECT_SOURCE_DIR}/song/song.zefs")
  set_target_properties(zef_swap_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
