list(APPEND ENVHATCH_SOURCES
  src/vault/answer.cpp
  src/vault/client.cpp
  src/vault/http.cpp
  src/vault/parse.cpp
  src/vault/sending.cpp
  src/vault/url.cpp)
list(APPEND ENVHATCH_TEST_SOURCES)
