# `cmake --install` puts the program in bin/, the completion scripts where bash-completion,
# zsh and fish look for them, and a manual page that help2man makes from the program's own
# help texts (when help2man is installed). The completion scripts and the page come from
# running the built program (through the emulator in a cross build); builds with sanitizers,
# fuzz builds and Windows builds install nothing. ENVHATCH_INSTALL tells the package
# (cmake/Package.cmake) whether there is anything to pack.
if(UNIX AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    AND NOT ENVHATCH_SANITIZE AND NOT ENVHATCH_FUZZ)
  set(ENVHATCH_INSTALL ON)
else()
  set(ENVHATCH_INSTALL OFF)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS envhatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Each file is made in share/ of the build directory. Every command makes its own directory
# first: Ninja would make it, Make and other generators do not.
set(ENVHATCH_SHARE_FILES)
foreach(completion "bash:bash-completion/completions/envhatch"
    "zsh:zsh/site-functions/_envhatch" "fish:fish/vendor_completions.d/envhatch.fish")
  string(REPLACE ":" ";" completion ${completion})
  list(GET completion 0 shell)
  list(GET completion 1 path)
  set(file ${PROJECT_BINARY_DIR}/share/${path})
  get_filename_component(directory ${path} DIRECTORY)
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/${directory}
    COMMAND /bin/sh -c "\"$1\" completion $2 >\"$3.new\" && mv \"$3.new\" \"$3\"" sh
      ${ENVHATCH_PROGRAM} ${shell} ${file}
    DEPENDS envhatch VERBATIM)
  list(APPEND ENVHATCH_SHARE_FILES ${file})
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/${directory})
endforeach()

find_program(HELP2MAN_EXECUTABLE help2man)
if(HELP2MAN_EXECUTABLE)
  set(manpage ${PROJECT_BINARY_DIR}/share/man/man1/envhatch.1)
  add_custom_command(OUTPUT ${manpage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/man/man1
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/manpage.sh ${HELP2MAN_EXECUTABLE}
      ${ENVHATCH_PROGRAM} ${PROJECT_SOURCE_DIR}/packaging/envhatch.h2m ${manpage}
    DEPENDS envhatch ${PROJECT_SOURCE_DIR}/packaging/manpage.sh
      ${PROJECT_SOURCE_DIR}/packaging/envhatch.h2m
    VERBATIM)
  list(APPEND ENVHATCH_SHARE_FILES ${manpage})
  install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual page")
endif()
# The licence texts of what a static program carries: scripts/release.sh writes them into the
# build directory before packing (packaging/provenance.py licenses).
install(FILES ${PROJECT_BINARY_DIR}/licenses/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
  OPTIONAL)

add_custom_target(envhatch_share ALL DEPENDS ${ENVHATCH_SHARE_FILES})
