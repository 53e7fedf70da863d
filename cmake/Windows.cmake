# The Windows build (scripts/windows.sh): a cross build with MinGW-w64, tested under wine.
# The toolchain is cmake/toolchains/mingw-w64-x86_64.cmake; src/platform picks the Windows
# files, the wmain entry and the system libraries. Programs built for Windows run under wine
# (the toolchain's emulator, scripts/wine/wine-run.sh) in a wine prefix of the build directory,
# the unit tests and the end-to-end suite included.
if(NOT WIN32)
  return()
endif()

# NOGDI: wingdi.h's macros (GetObject) would rename RapidJSON's members.
target_compile_definitions(envhatch_lib PUBLIC
  NOGDI NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

# The same bytes from any directory and at any time: no path of the source or the build in the
# program, and no link time in its header (the PE time stamp is left 0).
foreach(target envhatch_lib envhatch)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
endforeach()
target_link_options(envhatch PRIVATE -Wl,--no-insert-timestamp)

if(NOT BUILD_TESTING)
  return()
endif()

set(ENVHATCH_WINEPREFIX ${PROJECT_BINARY_DIR}/wine)
# A small Windows program for the tests of `run`: prints its command line and ends with the
# status its first argument names.
add_executable(envhatch_test_child ${PROJECT_SOURCE_DIR}/src/platform/test_child_windows.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/wide_text.cpp)
target_include_directories(envhatch_test_child PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_options(envhatch_test_child PRIVATE -municode)
add_dependencies(envhatch_tests envhatch_test_child)
target_compile_definitions(envhatch_tests PRIVATE
  ENVHATCH_TEST_CHILD="$<TARGET_FILE:envhatch_test_child>")

# One persistent wineserver for the whole run, started with no stream of ours (wine would
# otherwise start one per test that holds the test's pipes open for seconds), and stopped at
# the end.
add_test(NAME wine.start COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine/wine-server.sh start
  ${ENVHATCH_WINEPREFIX})
add_test(NAME wine.stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine/wine-server.sh stop
  ${ENVHATCH_WINEPREFIX})
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
# The unit tests are listed when CTest runs (gtest_discover_tests); they need the server too,
# and must be done before it stops.
file(WRITE ${PROJECT_BINARY_DIR}/wine-unit-tests.cmake
  "if(envhatch_tests_TESTS)\n"
  "  set_tests_properties(\${envhatch_tests_TESTS} PROPERTIES FIXTURES_REQUIRED wine)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${PROJECT_BINARY_DIR}/wine-unit-tests.cmake)

# The end-to-end suite runs envhatch.exe through this wrapper, named as the completion scripts
# call the program; ENVHATCH_WINE tells the harness which tests wine can host.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/wine-bin/envhatch
  CONTENT "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/scripts/wine/wine-run.sh' '${ENVHATCH_WINEPREFIX}' '$<TARGET_FILE:envhatch>' \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
foreach(test_file ${ENVHATCH_E2E_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  set_property(TEST e2e.${test_name} APPEND PROPERTY ENVIRONMENT
    "ENVHATCH_BIN=${PROJECT_BINARY_DIR}/wine-bin/envhatch"
    "ENVHATCH_WINE=${ENVHATCH_WINEPREFIX}"
    "ENVHATCH_WINDOWS_EXE=$<TARGET_FILE:envhatch>"
    "ENVHATCH_TEST_CHILD=$<TARGET_FILE:envhatch_test_child>")
  set_tests_properties(e2e.${test_name} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()
# The completion scripts as the Windows program writes them, checked by the shells here.
foreach(shell bash zsh fish)
  set_tests_properties(completion_syntax.${shell} PROPERTIES FIXTURES_REQUIRED wine)
endforeach()
