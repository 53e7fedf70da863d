list(APPEND ENVHATCH_SOURCES
  src/commands/export.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/commands/export_test.cpp)
