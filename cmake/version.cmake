# What `zef --version` prints: the project's version, the git commit the
# build was made from, and the optional features built in.
#
# The commit is looked up at every build (not only at configure time), so a
# rebuild after a commit shows the new one; the header is rewritten only when
# its text changes, so an unchanged tree recompiles nothing. Outside a git
# checkout (a source archive) the commit is "unknown".
#
# The features are those registered with zef_add_feature (cmake/features.cmake).

set(ZEF_BUILD_INFO_DIR ${PROJECT_BINARY_DIR}/generated)
set(ZEF_BUILD_INFO_HEADER ${ZEF_BUILD_INFO_DIR}/zef_build_info.h)
find_package(Git QUIET)

function(zef_add_build_info_target)
  get_property(features GLOBAL PROPERTY ZEF_FEATURES)
  if(features)
    list(REMOVE_DUPLICATES features)
    list(SORT features)
    list(JOIN features " " features)
  else()
    set(features "none")
  endif()
  # As printed, for the test of zef --version.
  set_property(GLOBAL PROPERTY ZEF_FEATURES_TEXT "${features}")
  add_custom_target(zef_build_info
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DGIT=${GIT_EXECUTABLE}
            -DVERSION=${PROJECT_VERSION}
            "-DFEATURES=${features}"
            -DOUTPUT=${ZEF_BUILD_INFO_HEADER}
            -P ${PROJECT_SOURCE_DIR}/cmake/build_info.cmake
    BYPRODUCTS ${ZEF_BUILD_INFO_HEADER}
    COMMENT "Build information for zef --version"
    VERBATIM)
  add_dependencies(zef zef_build_info)
  add_dependencies(zef2wav zef_build_info)
endfunction()

target_include_directories(zef PRIVATE ${ZEF_BUILD_INFO_DIR})
target_include_directories(zef2wav PRIVATE ${ZEF_BUILD_INFO_DIR})
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zef_add_build_info_target)
