# The tests (BUILD_TESTING): envhatch_tests holds the unit tests, which each layer of src/ adds
# beside its code; the end-to-end suite in tests/e2e runs the built program against the
# stand-in Vault, one CTest entry per Python test module; each completion script the program
# writes must pass its own shell's syntax check.
if(NOT BUILD_TESTING)
  return()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Python runs here, never under a cross build's emulator (wine, qemu-user).
set_property(TARGET Python3::Interpreter PROPERTY CROSSCOMPILING_EMULATOR "")

add_executable(envhatch_tests)
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Under wine the unit test program runs through scripts/wine/wine-gtest.sh, which runs it
  # once more when wine gave up before it started; in the build's wine prefix, as the
  # toolchain's emulator does.
  set_target_properties(envhatch_tests PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/scripts/wine/wine-gtest.sh;${PROJECT_BINARY_DIR}/wine")
endif()
# A cross build for another Linux (arm64) has no GoogleTest of its target: its unit tests are
# not built, and its end-to-end suite runs under the emulator.
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  find_package(GTest)
else()
  find_package(GTest REQUIRED)
endif()
if(TARGET GTest::gtest_main)
  target_link_libraries(envhatch_tests PRIVATE envhatch_lib envhatch_warnings GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(envhatch_tests DISCOVERY_TIMEOUT 60)
else()
  message(STATUS "GoogleTest of the target not found: no unit tests")
  set_target_properties(envhatch_tests PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

foreach(check "bash:bash -n" "zsh:zsh -n" "fish:fish --no-execute")
  string(REPLACE ":" ";" check ${check})
  list(GET check 0 shell)
  list(GET check 1 command)
  add_test(NAME completion_syntax.${shell}
    COMMAND /bin/bash -c "set -o pipefail; \"$@\" completion ${shell} | ${command}" check
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:envhatch>)
endforeach()

file(GLOB ENVHATCH_E2E_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(test_file ${ENVHATCH_E2E_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME e2e.${test_name}
    COMMAND Python3::Interpreter -m unittest -v ${test_name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e.${test_name} PROPERTIES
    ENVIRONMENT "ENVHATCH_BIN=${ENVHATCH_PROGRAM};STANDIN=${PROJECT_SOURCE_DIR}/tools/standin/standin.py"
    TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    # The harness skips what the emulator cannot host (harness.QEMU_CANNOT_HOST).
    set_property(TEST e2e.${test_name} APPEND PROPERTY ENVIRONMENT "ENVHATCH_QEMU=1")
  endif()
endforeach()
