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
else()
  message(STATUS "zef play: ALSA not found (libasound2-dev); building without audio output")
endif()

# Tests through real ALSA: its file plugin captures the exact bytes that
# reach the device; the terminal interface runs under tmux.
if(ALSA_FOUND AND ZEF_TESTS)
  add_test(NAME Playback.DeviceGetsTheRenderedSamples
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/playback/play_test.sh $<TARGET_FILE:zef>
            ${PROJECT_SOURCE_DIR}/tests/playback/small.zefs)
  find_program(ZEF_TMUX tmux)
  if(ZEF_TMUX)
    add_test(NAME Playback.TerminalInterface
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/playback/screen_test.sh $<TARGET_FILE:zef>
              ${PROJECT_SOURCE_DIR}/tests/playback/small.zefs)
  else()
    message(STATUS "zef play: tmux not found; the terminal interface's test is left out")
  endif()
endif()
