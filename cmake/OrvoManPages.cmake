# orvo_install_man_page(PAGE [COMPONENT NAME]): installs the roff page PAGE (relative to the calling folder) into
# man1, compressed with gzip as Debian and man-db expect; uncompressed where gzip is missing. The compressed
# page is part of orvo_installed, so an install after scripts/run finds it.
find_program(ORVO_GZIP gzip)
function(orvo_install_man_page page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  get_filename_component(name ${page} NAME)
  if(NOT ORVO_GZIP)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${component})
    return()
  endif()
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${ORVO_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${compressed}
    DEPENDS ${page})
  string(MAKE_C_IDENTIFIER "man_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  add_dependencies(orvo_installed ${target})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${component})
endfunction()
