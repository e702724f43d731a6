# Export formats, sample rates and loudness: each found through pkg-config and
# left out, with a message here and a clear error from `zef render`, when its
# library is missing. The code (export/) is a library of its own, zefexport,
# over the host's outputs, which links whichever were found; the tool and the
# tests link it, and the engine library (installed for embedding) needs none
# of them.
#   libsndfile  FLAC, Ogg Vorbis, Opus and MP3 output   (Debian libsndfile1-dev)
#   libsoxr     --rate: sample rate conversion          (Debian libsoxr-dev)
#   libebur128  loudness, --normalize/--peak            (Debian libebur128-dev)
#   libswresample  the true peak, --peak: interpolated to 192 kHz as ffmpeg's
#               ebur128 filter does, so that the figures agree (Debian libswresample-dev)
option(ZEF_EXPORT_LIBRARIES "Look for libsndfile, libsoxr, libebur128 and libswresample" ON)

zef_layer(zefexport FOLDERS export LINKS zef_host)

if(ZEF_EXPORT_LIBRARIES)
  find_package(PkgConfig QUIET)
endif()

# Found: linked into zefexport, ZEF_HAVE_... defined, and the names in the
# last arguments after FEATURES listed by `zef --version` (cmake/features.cmake).
function(zef_export_feature name module definition what)
  cmake_parse_arguments(PARSE_ARGV 4 ARG "" "" "INSTALL;FEATURES")
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(ZEF_${name} QUIET IMPORTED_TARGET ${module})
  endif()
  if(ZEF_${name}_FOUND)
    target_link_libraries(zefexport PUBLIC PkgConfig::ZEF_${name})
    target_compile_definitions(zefexport PUBLIC ${definition}=1)
    message(STATUS "zef: ${what}: with ${ZEF_${name}_MODULE_NAME} ${ZEF_${name}_VERSION}")
    foreach(feature IN LISTS ARG_FEATURES)
      zef_add_feature(${feature})
    endforeach()
  else()
    message(STATUS "zef: ${what}: left out (${module} not found; on Debian: apt-get install ${ARG_INSTALL})")
  endif()
endfunction()

zef_export_feature(SNDFILE sndfile ZEF_HAVE_SNDFILE "FLAC, Ogg Vorbis, Opus and MP3 output"
                   INSTALL libsndfile1-dev FEATURES flac ogg opus mp3)
zef_export_feature(SOXR soxr ZEF_HAVE_SOXR "sample rate conversion (--rate)"
                   INSTALL libsoxr-dev FEATURES resample)
zef_export_feature(EBUR128 libebur128 ZEF_HAVE_EBUR128 "loudness (--normalize, --peak, --stats)"
                   INSTALL libebur128-dev FEATURES loudness)
# swr_alloc_set_opts2 and AVChannelLayout came with libswresample 4.5.
zef_export_feature(SWRESAMPLE "libswresample>=4.5" ZEF_HAVE_SWRESAMPLE "true peak (--peak, and in --stats)"
                   INSTALL libswresample-dev FEATURES truepeak)
