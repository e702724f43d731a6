# Manual pages, made at build time from the Markdown reference by
# dist/md_to_man.cc, so that `man zef` says what docs/zef.md says:
#   zef.1      from docs/zef.md (its fuzzing section is for developers only);
#   zef2wav.1  from dist/zef2wav.md.
# Installed compressed when gzip is there, as Debian installs manual pages.
add_executable(md_to_man ${PROJECT_SOURCE_DIR}/dist/md_to_man.cc)

# The date a reproducible build asks for (SOURCE_DATE_EPOCH), else today.
string(TIMESTAMP ZEF_MAN_DATE "%Y-%m-%d" UTC)
set(ZEF_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${ZEF_MAN_DIR})
find_program(ZEF_GZIP gzip)

function(zef_man_page name source summary)
  set(page ${ZEF_MAN_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND md_to_man --name ${name} --section 1 --summary ${summary}
            --source "zef ${PROJECT_VERSION}" --date ${ZEF_MAN_DATE} ${ARGN} ${source} ${page}
    DEPENDS md_to_man ${source}
    COMMENT "Manual page ${name}(1)"
    VERBATIM)
  if(ZEF_GZIP)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${ZEF_GZIP} -9nc ${page} > ${page}.gz
      DEPENDS ${page}
      VERBATIM)
    set(page ${page}.gz)
  endif()
  add_custom_target(man_${name} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endfunction()

zef_man_page(zef ${PROJECT_SOURCE_DIR}/docs/zef.md "render, inspect, check and build modules for the zef synthesizer"
  --synopsis "zef --help" --synopsis "zef --version"
  --skip "Fuzzing"
  --see-also "zef2wav(1), and the song language in ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/zef/song-format.md")
zef_man_page(zef2wav ${PROJECT_SOURCE_DIR}/dist/zef2wav.md "render the song it carries into output.wav"
  --see-also "zef(1)")
