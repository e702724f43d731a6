# The module that zef2wav carries: song/song.zefs compiled by the freshly
# built zef tool into build/song.zef, then turned into a C++ source.
set(ZEF_SONG_SOURCE ${PROJECT_SOURCE_DIR}/song/song.zefs)
set(ZEF_SONG_MODULE ${PROJECT_BINARY_DIR}/song.zef)
set(ZEF_EMBEDDED_SOURCE ${PROJECT_BINARY_DIR}/embedded_song.cc)
add_custom_command(
  OUTPUT ${ZEF_SONG_MODULE}
  COMMAND zef build ${ZEF_SONG_SOURCE} -o ${ZEF_SONG_MODULE}
  DEPENDS zef ${ZEF_SONG_SOURCE}
  COMMENT "Compiling song/song.zefs into song.zef"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZEF_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${ZEF_SONG_MODULE} -DOUTPUT=${ZEF_EMBEDDED_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${ZEF_SONG_MODULE} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding song.zef"
  VERBATIM)
add_custom_target(song_module DEPENDS ${ZEF_SONG_MODULE})
