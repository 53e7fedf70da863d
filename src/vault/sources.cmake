list(APPEND ENVHATCH_SOURCES
  src/vault/answer.cpp
  src/vault/client.cpp
  src/vault/connection.cpp
  src/vault/http.cpp
  src/vault/env_values.cpp
  src/vault/retry.cpp
  src/vault/tls.cpp
  src/vault/url.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/vault/answer_test.cpp
  src/vault/client_test.cpp
  src/vault/connection_test.cpp
  src/vault/env_values_test.cpp
  src/vault/retry_test.cpp
  src/vault/tls_test.cpp
  src/vault/url_test.cpp)
