# Tests of what cmake/install.cmake installs, run as a user would use it.
# Each needs a tool that a plain build does not (pkg-config, bash-completion);
# a test whose tool is missing is left out here and run by .ci/run, which
# installs the tools.
if(NOT ZEF_TESTS)
  return()
endif()

find_program(ZEF_PKG_CONFIG pkg-config)
if(ZEF_PKG_CONFIG)
  add_test(NAME Install.EmbeddingThroughPkgConfigAndFindPackage
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
else()
  message(STATUS "pkg-config not found: the install test is left out")
endif()
