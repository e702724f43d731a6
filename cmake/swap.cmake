# The digest of a song's state that lets a swapped-in song take the playing
# song's later snapshots once their states meet again: XXH3 from xxHash
# (Debian: libxxhash-dev), header only, found through pkg-config. Without it
# a 128-bit hash of the project's own stands in (same results, a little
# slower).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(XXHASH QUIET libxxhash)
endif()
if(XXHASH_FOUND)
  message(STATUS "zef watch: state digests with xxHash ${XXHASH_VERSION}")
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/song/state_digest.cc APPEND PROPERTY COMPILE_DEFINITIONS ZEF_HAVE_XXHASH)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/song/state_digest.cc APPEND PROPERTY INCLUDE_DIRECTORIES ${XXHASH_INCLUDE_DIRS})
else()
  message(STATUS "zef watch: xxHash not found (libxxhash-dev); state digests with the built-in hash")
endif()
