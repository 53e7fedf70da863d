list(APPEND ENVHATCH_SOURCES
  src/platform/dns_posix.cpp
  src/platform/environment.cpp
  src/platform/files_posix.cpp
  src/platform/process_posix.cpp
  src/platform/process_rules.cpp
  src/platform/protection_posix.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/platform/files_posix_test.cpp
  src/platform/process_posix_test.cpp
  src/platform/process_rules_test.cpp
  src/platform/protection_posix_test.cpp)
