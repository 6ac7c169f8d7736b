# Install rules: the programs go to bin/, their manual pages, gzipped as
# Debian wants them, to share/man/man1/. Components split them into the two
# Debian packages (cmake/VelmoraPackage.cmake):
#   shared  the programs linked against the shared libraries, and the pages
#   static  the fully static programs (NAME-static), each with a copy of its
#           page under its own name, so that this package stands alone
include(GNUInstallDirs)

find_program(VELMORA_GZIP gzip REQUIRED)

# Installs program NAME (target NAME, and target NAME_static when the static
# variant is built) and its manual page, written in roff in man/NAME.1.in.
# @PROJECT_VERSION@ in the page becomes the project's version.
function(velmora_install_program name)
  set(source "${PROJECT_SOURCE_DIR}/man/${name}.1.in")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "${name} has no manual page: write man/${name}.1.in")
  endif()
  set(page "${PROJECT_BINARY_DIR}/man/${name}.1")
  configure_file("${source}" "${page}" @ONLY)
  # -n: no name or time stamp in the archive, so that the same page always
  # gives the same bytes.
  add_custom_command(OUTPUT "${page}.gz"
      COMMAND "${VELMORA_GZIP}" -9 -n -k -f "${page}"
      DEPENDS "${page}"
      COMMENT "Compressing the manual page ${name}.1"
      VERBATIM)
  add_custom_target(${name}_manual_page ALL DEPENDS "${page}.gz")
  set_property(GLOBAL APPEND PROPERTY VELMORA_INSTALLED_PROGRAMS ${name})

  install(TARGETS ${name} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT shared)
  install(FILES "${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT shared)
  if(TARGET ${name}_static)
    install(TARGETS ${name}_static RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT static)
    install(FILES "${page}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
            RENAME "${name}-static.1.gz" COMPONENT static)
  endif()
endfunction()
