list(APPEND ENVHATCH_SOURCES
  src/commands/env_file.cpp
  src/commands/export.cpp
  src/commands/run.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/commands/env_file_test.cpp
  src/commands/export_test.cpp)
