# tessaline_install_configured(TEMPLATE file RENAME name DESTINATION dir [IN_SYSCONFDIR])
# Installs a text file (a desktop entry) made from TEMPLATE in two steps: its @VARIABLES@ at
# configure time, then ${CMAKE_INSTALL_PREFIX} at install time. A template that names an
# installed program through a variable holding "\${CMAKE_INSTALL_PREFIX}/..." so names it
# where it is installed, whether the prefix comes from the configuration, from
# `cmake --install --prefix` or from CPack, instead of where the build was first meant to go.
# DESTINATION is relative to the prefix; with IN_SYSCONFDIR, relative to the system
# configuration folder: /etc for the prefix /usr (as GNUInstallDirs has it), else <prefix>/etc.
function(tessaline_install_configured)
  cmake_parse_arguments(ENTRY "IN_SYSCONFDIR" "TEMPLATE;RENAME;DESTINATION" "" ${ARGN})
  set(stage_dir "${CMAKE_BINARY_DIR}/install-entries")
  set(stage "${stage_dir}/${ENTRY_RENAME}.in")
  configure_file("${ENTRY_TEMPLATE}" "${stage}" @ONLY)
  install(CODE "
    set(_tessaline_entry_stage \"${stage}\")
    set(_tessaline_entry_name \"${ENTRY_RENAME}\")
    set(_tessaline_entry_dir \"${ENTRY_DESTINATION}\")
    set(_tessaline_entry_in_sysconfdir ${ENTRY_IN_SYSCONFDIR})
    include(\"${PROJECT_SOURCE_DIR}/cmake/configured_install_step.cmake\")")
endfunction()
