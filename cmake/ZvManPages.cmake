# Manual pages made at build time by help2man from a program's own --help and
# --version, with the sections its --help cannot hold from packaging/man/NAME.h2m.
find_program(ZV_HELP2MAN help2man REQUIRED)
include(GNUInstallDirs)

function(zv_man_page target section)
  cmake_parse_arguments(ARG "" "HELP_OPTION" "" ${ARGN})
  if(NOT ARG_HELP_OPTION)
    set(ARG_HELP_OPTION --help)
  endif()
  set(include ${PROJECT_SOURCE_DIR}/packaging/man/${target}.h2m)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.${section})
  add_custom_command(OUTPUT ${page}
    COMMAND ${ZV_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --help-option=${ARG_HELP_OPTION} --include=${include} --output=${page}
            $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include}
    COMMENT "Manual page ${target}(${section})")
  add_custom_target(${target}_man_page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
