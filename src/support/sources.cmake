list(APPEND ENVHATCH_SOURCES
  src/support/json.cpp
  src/support/json_value.cpp
  src/support/json_write.cpp
  src/support/text.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/support/json_test.cpp
  src/support/text_test.cpp)
