# `make deb`: Debian packages built by CPack from the install rules
# (cmake/install.cmake), in the way Debian splits a static library:
#   zef         the programs, man pages, shell completion and docs;
#   libzef-dev  the static library, its header, pkg-config and CMake files;
#   zef-plugin  the plugin (below).
# The version is the project's; the shared libraries that the programs link
# are found by dpkg-shlibdeps (dpkg-dev), not written here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zef)
set(CPACK_PACKAGE_VENDOR "zef developers")
set(CPACK_PACKAGE_CONTACT "zef developers <zef-devel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ZEF_PACKAGE_PARTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME zef)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
# zef graph draws .svg, .png and .pdf with Graphviz's dot when it is there.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS graphviz)
# Each description: the synopsis, then the text (CPack indents it).
set(CPACK_COMPONENT_TOOL_DESCRIPTION "small modular software synthesizer, rendered offline
zef renders songs for a small modular synthesizer (drum, mono and poly
synthesizers through a graph of effects) into WAV files, offline and
exactly: every build gives the same samples.

This package holds the zef tool (render, inspect, check, draw, compile and
decompile modules) and zef2wav, which renders the song it carries.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzef-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "small modular software synthesizer - development files
zef renders songs for a small modular synthesizer (drum, mono and poly
synthesizers through a graph of effects) offline and exactly: every build
gives the same samples.

This package holds the engine as a static library with its C interface
(zef/zef.h), a pkg-config file and a CMake package (find_package(zef)).")

# zef-plugin  the LV2, CLAP and VST3 plugin, where the build makes it
#             (cmake/plugin.cmake).
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME zef-plugin)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION sound)
# Hosts that load it.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_ENHANCES "ardour, carla, qtractor")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "small modular software synthesizer - LV2, CLAP and VST3 plugin
zef renders songs for a small modular synthesizer (drum, mono and poly
synthesizers through a graph of effects) offline and exactly: every build
gives the same samples.

This package holds zef as a plugin for digital audio workstations, in the
LV2, CLAP and VST3 formats: it keeps a song as its state and plays it along
the host's transport, with the song's volume and each channel's mute and
solo as parameters.")

include(CPack)
