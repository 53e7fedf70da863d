/* The benchmark's floor: the least a client can do to read KV answers. One libcurl handle
 * reads each URL in turn over one connection and writes every body to standard output,
 * followed by a line feed. With no URL it only makes the handle: its start-up cost.
 * `floor --version` prints the libraries it runs with (curl_version()).
 *
 *     VAULT_CACERT=ca.pem VAULT_TOKEN=... floor https://127.0.0.1:PORT/v1/kv/data/a ...
 *
 * Built twice by bench/setup.sh, each the way one envhatch is linked: `floor` against Debian's
 * shared libcurl, `floor-static` fully static against the release build's libcurl, OpenSSL,
 * nghttp2 and C library. */
#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t write_body(char *data, size_t size, size_t count, void *out) {
  return fwrite(data, size, count, out);
}

static int fail(const char *what, const char *cause) {
  fprintf(stderr, "floor: %s: %s\n", what, cause);
  return 1;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    puts(curl_version());
    return fflush(stdout) == 0 ? 0 : 1;
  }
  const char *ca = getenv("VAULT_CACERT");
  const char *token = getenv("VAULT_TOKEN");
  if (ca == NULL || token == NULL) {
    return fail("environment", "VAULT_CACERT and VAULT_TOKEN are needed");
  }

  CURL *handle = curl_easy_init();
  if (handle == NULL) return fail("curl_easy_init", "failed");

  char token_header[512];
  snprintf(token_header, sizeof token_header, "X-Vault-Token: %s", token);
  struct curl_slist *headers = curl_slist_append(NULL, token_header);
  headers = curl_slist_append(headers, "X-Vault-Request: true");
  char error[CURL_ERROR_SIZE] = "";
  if (headers == NULL || curl_easy_setopt(handle, CURLOPT_CAINFO, ca) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, stdout) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error) != CURLE_OK) {
    return fail("curl_easy_setopt", "failed");
  }

  int status = 0;
  for (int i = 1; i < argc && status == 0; ++i) {
    long code = 0;
    if (curl_easy_setopt(handle, CURLOPT_URL, argv[i]) != CURLE_OK) {
      status = fail(argv[i], "bad URL");
    } else if (curl_easy_perform(handle) != CURLE_OK) {
      status = fail(argv[i], error);
    } else if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
               code != 200) {
      status = fail(argv[i], "status is not 200");
    } else {
      putchar('\n');
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);
  if (fflush(stdout) != 0) return fail("standard output", strerror(errno));
  return status;
}
