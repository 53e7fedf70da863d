list(APPEND ENVHATCH_SOURCES
  src/loading/config.cpp
  src/loading/login.cpp
  src/loading/merge.cpp
  src/loading/resolve.cpp
  src/loading/secrets.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/loading/config_test.cpp
  src/loading/login_test.cpp
  src/loading/merge_test.cpp
  src/loading/secrets_test.cpp)
