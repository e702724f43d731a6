# The module that zef2wav carries, turned into a C++ source at build time.
set(ZEF_SONG_MODULE ${PROJECT_SOURCE_DIR}/song/starter.zef)
set(ZEF_EMBEDDED_SOURCE ${PROJECT_BINARY_DIR}/embedded_song.cc)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/song.zef
  COMMAND ${CMAKE_COMMAND} -E copy ${ZEF_SONG_MODULE} ${PROJECT_BINARY_DIR}/song.zef
  DEPENDS ${ZEF_SONG_MODULE}
  COMMENT "Preparing song.zef")
add_custom_command(
  OUTPUT ${ZEF_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_BINARY_DIR}/song.zef -DOUTPUT=${ZEF_EMBEDDED_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${PROJECT_BINARY_DIR}/song.zef ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding song.zef")
add_custom_target(song_module DEPENDS ${PROJECT_BINARY_DIR}/song.zef)
