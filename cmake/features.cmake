# The optional features that `zef --version` lists: a part of the build that
# finds one registers it, anywhere in the configure run (also in a function
# or a subdirectory),
#     zef_add_feature(playback)
# and cmake/version.cmake reads them once the top-level directory is done.
function(zef_add_feature name)
  if(NOT name MATCHES "^[a-z0-9][a-z0-9+_-]*$")
    message(FATAL_ERROR "zef_add_feature: '${name}' is not a feature name (lower case letters, digits, + _ -)")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEF_FEATURES ${name})
endfunction()
