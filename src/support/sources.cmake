list(APPEND ENVHATCH_SOURCES
  src/support/json.cpp
  src/support/text.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/support/json_test.cpp
  src/support/text_test.cpp)
