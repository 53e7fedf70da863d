# ENVHATCH_PROGRAM: the built program as a command of this machine, for the tests and for the
# files the build makes by running it; through the emulator in a cross build for another Linux.
# (A Windows build runs its programs under wine: cmake/Windows.cmake.)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR AND NOT WIN32)
  # In Perl, which leaves the environment as it is (a shell would add PWD to it).
  set(ENVHATCH_PROGRAM ${PROJECT_BINARY_DIR}/emulated/envhatch)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "', '" emulator)
  file(GENERATE OUTPUT ${ENVHATCH_PROGRAM}
    CONTENT "#!/usr/bin/perl\nexec { '${emulator}' } '${emulator}', '$<TARGET_FILE:envhatch>', @ARGV;\ndie \"cannot run the emulator: $!\\n\";\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
else()
  set(ENVHATCH_PROGRAM $<TARGET_FILE:envhatch>)
endif()
