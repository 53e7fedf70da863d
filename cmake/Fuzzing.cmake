# Fuzzing (libFuzzer, scripts/fuzz.sh): configure a separate build directory with
#   -DENVHATCH_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19
# and build the `fuzzers` target. The library is then instrumented for the fuzzer and built
# with AddressSanitizer, UndefinedBehaviorSanitizer and the standard library's checks.
if(NOT ENVHATCH_FUZZ)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ENVHATCH_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-19")
endif()
# Pointer overflow stays recoverable so that fuzz/ubsan.supp can silence RapidJSON's own.
set(ENVHATCH_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fsanitize-recover=pointer-overflow)
target_compile_options(envhatch_lib PUBLIC ${ENVHATCH_FUZZ_SANITIZERS} -fno-omit-frame-pointer
  # libstdc++ 12's stable_sort calls get_temporary_buffer, deprecated in C++23.
  -Wno-deprecated-declarations)
target_compile_options(envhatch_lib PRIVATE -fsanitize=fuzzer-no-link)
target_compile_definitions(envhatch_lib PUBLIC _GLIBCXX_ASSERTIONS)
target_link_options(envhatch_lib PUBLIC ${ENVHATCH_FUZZ_SANITIZERS})
add_custom_target(fuzzers)
foreach(fuzzer json config csv options answer url dns_answer proxy_url)
  add_executable(${fuzzer}_fuzzer ${PROJECT_SOURCE_DIR}/fuzz/${fuzzer}_fuzzer.cpp)
  target_compile_options(${fuzzer}_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(${fuzzer}_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${fuzzer}_fuzzer PRIVATE envhatch_lib envhatch_warnings)
  add_dependencies(fuzzers ${fuzzer}_fuzzer)
endforeach()
