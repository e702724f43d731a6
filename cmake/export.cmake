# Export formats, sample rates and loudness: each found through pkg-config and
# left out, with a message here and a clear error from `zef render`, when its
# library is missing. The engine library links whichever were found.
#   libsndfile  FLAC, Ogg Vorbis, Opus and MP3 output   (Debian libsndfile1-dev)
#   libsoxr     --rate: sample rate conversion          (Debian libsoxr-dev)
#   libebur128  loudness, true peak, --normalize/--peak (Debian libebur128-dev)
option(ZEF_EXPORT_LIBRARIES "Look for libsndfile, libsoxr and libebur128" ON)

set(ZEF_EXPORT_FEATURES "")
if(ZEF_EXPORT_LIBRARIES)
  find_package(PkgConfig QUIET)
endif()

function(zef_export_feature name module definition what)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(ZEF_${name} QUIET IMPORTED_TARGET ${module})
  endif()
  if(ZEF_${name}_FOUND)
    target_link_libraries(zefengine PUBLIC PkgConfig::ZEF_${name})
    target_compile_definitions(zefengine PUBLIC ${definition}=1)
    message(STATUS "zef: ${what}: with ${module} ${ZEF_${name}_VERSION}")
  else()
    message(STATUS "zef: ${what}: left out (${module} not found; on Debian: apt-get install ${ARGN})")
  endif()
endfunction()

zef_export_feature(SNDFILE sndfile ZEF_HAVE_SNDFILE "FLAC, Ogg Vorbis, Opus and MP3 output" libsndfile1-dev)
zef_export_feature(SOXR soxr ZEF_HAVE_SOXR "sample rate conversion (--rate)" libsoxr-dev)
zef_export_feature(EBUR128 libebur128 ZEF_HAVE_EBUR128 "loudness and true peak (--normalize, --peak, --stats)"
                   libebur128-dev)
