list(APPEND ENVHATCH_SOURCES
  src/platform/environment.cpp)
list(APPEND ENVHATCH_TEST_SOURCES)
