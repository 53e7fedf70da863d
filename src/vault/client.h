#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "support/error.h"
#include "vault/records.h"

namespace envhatch::vault {

class VaultClient {
 public:
  struct Impl;
  explicit VaultClient(std::unique_ptr<Impl> impl);
  ~VaultClient();
  VaultClient(const VaultClient&) = delete;
  VaultClient& operator=(const VaultClient&) = delete;

  // Replaces the token; empty means none.
  void setToken(std::string token);

  // PUTs `body` as a compact JSON object to the API path ("auth/approle/login").
  // nullopt: the server answered without an answer (empty success body, or a 404 whose
  // body is white space).
  Result<std::optional<VaultAnswer>> apiWrite(std::string_view path,
                                              const std::map<std::string, std::string>& body);

  // Revokes the client's token at the server (auth/token/revoke-self, sent with that token):
  // from then on the server accepts it no more. The client keeps it.
  Result<> revokeToken();

  // Reads "<mount>/data/<path>" from a KV version 2 engine.
  Result<KvSecret> readKvSecret(std::string_view mount, std::string_view path);

  // Reads the secrets at `paths` as readKvSecret would one after another, and hands each
  // result to `use` in path order until `use` returns false. Once the first read's connection
  // shows HTTP/2, the remaining reads go out side by side on it (see Sender::sendMany); over
  // HTTP/1.1, or with a rate limit, every read waits for the one before.
  void readKvSecrets(std::string_view mount, const std::vector<std::string>& paths,
                     const std::function<bool(Result<KvSecret> secret)>& use);

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the client from the environment alone; nothing is sent.
Result<std::unique_ptr<VaultClient>> newVaultClient(const platform::Environment& environment,
                                                    ClientHooks hooks = {});

}  // namespace envhatch::vault
