# What `cmake --install` (and `make install`, `make deb`) puts under the
# prefix, in two parts that the Debian package splits the way Debian does:
#   tool: bin/zef, bin/zef2wav, the man pages, bash and zsh completion and the
#         docs under share/doc/zef;
#   dev:  the engine as a static library with only the public header
#         (include/zef/zef.h), lib/pkgconfig/zef.pc and a CMake package
#         (find_package(zef) gives zef::zef).
# Nothing is written outside the prefix: completion goes to the prefix's own
# share/bash-completion and share/zsh folders, not to /etc.
#
# The library is static only. Its C interface is young and still changing;
# a shared library would promise an ABI (a soname) that nobody can keep yet.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEF_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zef)
set(ZEF_DEV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzef-dev)
set(ZEF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zef)

# The installed library is libzef.a, imported as zef::zef; in this build it
# stays the target zefengine.
set_target_properties(zefengine PROPERTIES OUTPUT_NAME zef EXPORT_NAME zef)
# Installed, the C++ inside the static library needs its runtime also when a
# C program links it with the C compiler (as zef.pc's Libs say).
target_link_libraries(zefengine INTERFACE $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)

install(TARGETS zef zef2wav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS zefengine EXPORT zefTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zef/zef.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zef COMPONENT dev)

# CMake package: zefConfig.cmake, its version file and the exported target.
install(EXPORT zefTargets NAMESPACE zef:: DESTINATION ${ZEF_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zefConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zefConfig.cmake INSTALL_DESTINATION ${ZEF_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zefConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zefConfig.cmake ${PROJECT_BINARY_DIR}/zefConfigVersion.cmake
  DESTINATION ${ZEF_CMAKE_DIR} COMPONENT dev)

# pkg-config: written at install time, so that the prefix in it is the one
# installed to (`cmake --install --prefix` may differ from the configured one).
install(CODE "
  set(ZEF_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZEF_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZEF_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZEF_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/zef.pc.in\" \"${PROJECT_BINARY_DIR}/install/zef.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/install/zef.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/dist/completion/zef.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME zef COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/dist/completion/_zef
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions COMPONENT tool)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/zef.md ${PROJECT_SOURCE_DIR}/docs/song-format.md
  DESTINATION ${ZEF_DOC_DIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/examples/render_raw.c
  DESTINATION ${ZEF_DEV_DOC_DIR}/examples COMPONENT dev)

# plugin: the LV2, CLAP and VST3 plugin (cmake/plugin.cmake), in the folders
# hosts search under the prefix: lib/lv2/zef.lv2, lib/clap/zef.clap and
# lib/vst3/zef.vst3 (not under the multiarch library folder: hosts look in
# lib/ itself).
set(ZEF_PLUGIN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zef-plugin)
set(ZEF_PACKAGE_PARTS tool dev)
if(ZEF_PLUGIN_BUILT)
  list(APPEND ZEF_PACKAGE_PARTS plugin)
  install(TARGETS zef_plugin_lv2 LIBRARY DESTINATION lib/lv2/zef.lv2 COMPONENT plugin)
  install(FILES ${ZEF_PLUGIN_DIR}/lv2/zef.lv2/manifest.ttl ${ZEF_PLUGIN_DIR}/lv2/zef.lv2/zef.ttl
    DESTINATION lib/lv2/zef.lv2 COMPONENT plugin)
  install(TARGETS zef_plugin_clap LIBRARY DESTINATION lib/clap COMPONENT plugin)
  install(TARGETS zef_plugin_vst3 LIBRARY DESTINATION lib/vst3/zef.vst3/Contents/${ZEF_VST3_ARCH}-linux
    COMPONENT plugin)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/plugin.md DESTINATION ${ZEF_PLUGIN_DOC_DIR} COMPONENT plugin)
endif()

# Each package's copyright and changelog (Debian wants both in every
# package's doc folder; the changelog compressed).
configure_file(${PROJECT_SOURCE_DIR}/dist/changelog.in ${PROJECT_BINARY_DIR}/install/changelog @ONLY)
find_program(ZEF_GZIP gzip)
if(ZEF_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/install/changelog.gz
    COMMAND ${ZEF_GZIP} -9nc ${PROJECT_BINARY_DIR}/install/changelog > ${PROJECT_BINARY_DIR}/install/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/install/changelog
    VERBATIM)
  add_custom_target(zef_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/install/changelog.gz)
  set(ZEF_CHANGELOG ${PROJECT_BINARY_DIR}/install/changelog.gz)
else()
  set(ZEF_CHANGELOG ${PROJECT_BINARY_DIR}/install/changelog)
endif()
foreach(part IN LISTS ZEF_PACKAGE_PARTS)
  if(part STREQUAL tool)
    set(dir ${ZEF_DOC_DIR})
  elseif(part STREQUAL plugin)
    set(dir ${ZEF_PLUGIN_DOC_DIR})
  else()
    set(dir ${ZEF_DEV_DOC_DIR})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright ${ZEF_CHANGELOG} DESTINATION ${dir} COMPONENT ${part})
endforeach()
