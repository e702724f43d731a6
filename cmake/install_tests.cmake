# Tests of what cmake/install.cmake installs, run as a user would use it.
# Each needs a tool that a plain build does not (pkg-config, groff,
# bash-completion); a test whose tool is missing is left out here and run by
# .ci/run, which installs the tools.
if(NOT ZEF_TESTS)
  return()
endif()

# A library built with sanitizers links only into programs built with them,
# so the embedding test runs in plain builds.
find_program(ZEF_PKG_CONFIG pkg-config)
if(ZEF_SANITIZE OR ZEF_FUZZ)
  message(STATUS "sanitizer build: the install test is left out")
elseif(ZEF_PKG_CONFIG)
  add_test(NAME Install.EmbeddingThroughPkgConfigAndFindPackage
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${PROJECT_BINARY_DIR} ${CMAKE_C_COMPILER})
else()
  message(STATUS "pkg-config not found: the install test is left out")
endif()

find_program(ZEF_GROFF groff)
if(ZEF_GROFF)
  add_test(NAME Install.ManualPages
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/man_test.sh $<TARGET_FILE:md_to_man> ${ZEF_MAN_DIR} ${PROJECT_SOURCE_DIR}
            $<TARGET_FILE:zef>)
else()
  message(STATUS "groff not found: the manual page test is left out")
endif()

find_file(ZEF_BASH_COMPLETION bash_completion PATHS /usr/share/bash-completion NO_DEFAULT_PATH)
if(ZEF_BASH_COMPLETION)
  add_test(NAME Install.ShellCompletion
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/completion_test.sh ${ZEF_BASH_COMPLETION} ${PROJECT_SOURCE_DIR})
else()
  message(STATUS "bash-completion not found: the shell completion test is left out")
endif()

# zef --version, with the features as cmake/version.cmake has put them in
# (known once configuring is done, and looked up after it).
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zef_add_version_test)
function(zef_add_version_test)
  get_property(features GLOBAL PROPERTY ZEF_FEATURES_TEXT)
  add_test(NAME Install.VersionCommitAndFeatures
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/version_test.sh $<TARGET_FILE:zef> ${PROJECT_VERSION} ${features}
            ${PROJECT_SOURCE_DIR})
endfunction()
