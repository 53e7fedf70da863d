#include "vault/client.h"

#include <random>
#include <thread>
#include <utility>

#include "support/text.h"
#include "vault/answer.h"
#include "vault/client_internal.h"
#include "vault/connection.h"
#include "vault/env_values.h"
#include "vault/http.h"
#include "vault/operation.h"
#include "vault/tls.h"
#include "vault/url.h"

namespace envhatch::vault {

struct VaultClient::Impl {
  platform::Environment environment;  // VAULT_WRAP_TTL is looked up for every request
  SendSettings send;                  // handed to the sender by finishClient
  ConnectionSettings connection;
  Url address;
  std::optional<std::string> unixSocket;
  std::optional<LookalikePassword> lookalike;
  bool srvLookup = false;
  std::optional<RateLimit> rateLimit;
  std::string nameSpace;
  std::string token;
  std::unique_ptr<HttpSession> session;  // absent when a transport was given
  std::optional<Sender> sender;          // made by finishClient

  Operation operation(std::string method, std::string_view apiPath) const;
};

Operation VaultClient::Impl::operation(std::string method, std::string_view apiPath) const {
  const ClientHooks& hooks = sender->hooks();
  Operation op;
  op.method = std::move(method);
  op.url = address;
  op.url.opaque.clear();
  op.url.rawQuery.clear();
  op.url.path = joinPath(address.path, "/v1/" + std::string(apiPath));
  op.host = address.host;
  op.unixSocket = unixSocket;
  op.lookalike = lookalike;
  op.start = hooks.now();
  if (srvLookup && !unixSocket && urlPort(address).empty()) {
    // The lookup counts against the time limit. Only the connection goes to the target; the
    // URL, the TLS server name and the Host header keep naming the address.
    std::optional<std::chrono::nanoseconds> within;
    if (auto deadline = operationDeadline(*op.start, send)) within = *deadline - hooks.now();
    auto records =
        lookupSrvWithin(hooks.lookupSrv, "_http._tcp." + std::string(urlHostname(address)), within);
    if (!records) {
      op.failure = kDeadlineExceeded;
    } else if (*records && !(*records)->empty()) {
      platform::SrvRecord first = orderSrvRecords(std::move(**records), hooks.random).front();
      // A target of "." says that the service is not offered there. The name may come with
      // the root's trailing dot, which a connection address does not carry.
      std::string_view target = first.target;
      while (target.ends_with('.')) target.remove_suffix(1);
      if (!target.empty()) op.srvTarget = joinHostPort(target, std::to_string(first.port));
    }
  }
  op.headers.push_back(Header{"X-Vault-Request", "true"});
  if (!nameSpace.empty()) op.headers.push_back(Header{"X-Vault-Namespace", nameSpace});
  if (std::string wrapTtl = environment.get("VAULT_WRAP_TTL"); !wrapTtl.empty()) {
    op.headers.push_back(Header{"X-Vault-Wrap-TTL", wrapTtl});
  }
  op.token = token;
  return op;
}

VaultClient::VaultClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VaultClient::~VaultClient() = default;

void VaultClient::setToken(std::string token) { impl_->token = std::move(token); }

Result<std::optional<VaultAnswer>> VaultClient::apiWrite(
    std::string_view path, const std::map<std::string, std::string>& body) {
  std::vector<json::Member> members;
  for (const auto& [name, value] : body)
    members.push_back(json::Member{name, json::makeString(value)});
  Operation op = impl_->operation("PUT", path);
  op.body = json::write(json::makeObject(std::move(members)));
  return finishWrite(impl_->sender->send(op));
}

Result<KvSecret> VaultClient::readKvSecret(std::string_view mount, std::string_view path) {
  std::string location = std::string(mount) + "/data/" + std::string(path);
  return finishKvRead(location, impl_->sender->send(impl_->operation("GET", location)));
}

void VaultClient::readKvSecrets(std::string_view mount, const std::vector<std::string>& paths,
                                const std::function<bool(Result<KvSecret> secret)>& use) {
  auto locationOf = [&](size_t index) { return std::string(mount) + "/data/" + paths[index]; };
  impl_->sender->sendMany(
      paths.size(), [&](size_t index) { return impl_->operation("GET", locationOf(index)); },
      [&](size_t index, Outcome outcome) {
        // The answer's body goes once it is read, before the pairs are used.
        Result<KvSecret> secret = finishKvRead(locationOf(index), std::exchange(outcome, {}));
        return use(std::move(secret));
      });
}

namespace {

const char* const kDefaultAddress = "https://127.0.0.1:8200";

std::unexpected<Error> configurationError(const std::string& cause) {
  return fail("error encountered setting up default configuration: " + cause);
}

ClientHooks completeHooks(ClientHooks hooks) {
  if (!hooks.now) hooks.now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks.sleep)
    hooks.sleep = [](std::chrono::nanoseconds wait) { std::this_thread::sleep_for(wait); };
  if (!hooks.random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    hooks.random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  if (!hooks.lookupSrv) hooks.lookupSrv = platform::lookupSrv;
  return hooks;
}

// Reads the environment in a fixed order; the first malformed variable ends the creation.
Result<std::unique_ptr<VaultClient::Impl>> configure(const platform::Environment& environment) {
  auto impl = std::make_unique<VaultClient::Impl>();
  impl->environment = environment;

  std::string address = environment.get("VAULT_ADDR");
  std::string agentAddress = environment.get("VAULT_AGENT_ADDR");

  if (std::string value = environment.get("VAULT_MAX_RETRIES"); !value.empty()) {
    Result<std::uint32_t> retries = parseUint32(value);
    if (!retries) return configurationError(retries.error().text);
    impl->send.maxRetries = *retries;
  }

  TrustAnchorSources trustSources{environment.get("VAULT_CACERT"),
                                  environment.get("VAULT_CACERT_BYTES"),
                                  environment.get("VAULT_CAPATH")};
  std::string clientCert = environment.get("VAULT_CLIENT_CERT");
  std::string clientKey = environment.get("VAULT_CLIENT_KEY");

  if (std::string value = environment.get("VAULT_RATE_LIMIT"); !value.empty()) {
    Result<RateLimit> limit = parseRateLimit(value);
    if (!limit)
      return configurationError("VAULT_RATE_LIMIT was provided but incorrectly formatted");
    impl->rateLimit = *limit;
  }

  if (std::string value = environment.get("VAULT_CLIENT_TIMEOUT"); !value.empty()) {
    Result<std::chrono::nanoseconds> timeout = parseDurationSecond(value);
    if (!timeout)
      return configurationError("could not parse " + text::quote("VAULT_CLIENT_TIMEOUT"));
    // Zero keeps the default limit; a negative value removes it.
    if (timeout->count() != 0) impl->send.timeLimit = *timeout;
  }

  for (auto [name, setting] : {std::pair{"VAULT_SKIP_VERIFY", &impl->connection.skipVerify},
                               std::pair{"VAULT_SRV_LOOKUP", &impl->srvLookup}}) {
    if (std::string value = environment.get(name); !value.empty()) {
      Result<bool> parsed = parseBool(value);
      if (!parsed) return configurationError("could not parse " + std::string(name));
      *setting = *parsed;
    }
  }

  impl->send.tlsServerName = environment.get("VAULT_TLS_SERVER_NAME");
  std::string proxyAddress = environment.get("VAULT_HTTP_PROXY");
  if (std::string value = environment.get("VAULT_PROXY_ADDR"); !value.empty()) proxyAddress = value;

  if (std::string value = environment.get("VAULT_DISABLE_REDIRECTS"); !value.empty()) {
    Result<bool> disable = parseBool(value);
    if (!disable) return configurationError("could not parse VAULT_DISABLE_REDIRECTS");
    impl->send.followRedirects = !*disable;
  }

  // The client certificate pair first, then the trust anchors.
  if (!clientCert.empty() && !clientKey.empty()) {
    Result<ClientCertificate> pair = loadClientCertificate(clientCert, clientKey);
    if (!pair) return configurationError(pair.error().text);
    impl->connection.clientChain = std::move(pair->chain);
    impl->connection.clientKey = std::move(pair->key);
  } else if (!clientCert.empty() || !clientKey.empty()) {
    return configurationError("both client cert and client key must be provided");
  }
  Result<std::optional<std::string>> anchors = loadTrustAnchors(trustSources);
  if (!anchors) return configurationError(anchors.error().text);
  impl->connection.trust = chooseTrustAnchors(std::move(*anchors));

  impl->send.proxy = usualProxySettings(environment);
  if (!proxyAddress.empty()) {
    Result<Url> proxy = parseUrl(proxyAddress);
    if (!proxy) return configurationError(proxy.error().text);
    impl->send.proxy.forEveryRequest = proxyAddress;
  }

  std::string inForce = !agentAddress.empty() ? agentAddress
                        : !address.empty()    ? address
                                              : std::string(kDefaultAddress);
  Result<Url> parsed = parseUrl(inForce);
  if (!parsed) return std::unexpected(parsed.error());
  impl->address = std::move(*parsed);
  impl->lookalike = findLookalikePassword(inForce, impl->address);
  if (inForce.starts_with("unix://")) {
    // Requests over a Unix socket are plain HTTP to the local host, without path prefix.
    impl->unixSocket = inForce.substr(7);
    impl->address.scheme = "http";
    impl->address.host = "localhost";
    impl->address.path.clear();
    impl->address.opaque.clear();
  }

  impl->token = environment.get("VAULT_TOKEN");
  impl->nameSpace = environment.get("VAULT_NAMESPACE");
  return impl;
}

}  // namespace

namespace {

// The configured client with its clock, waits and transport; the rate limiter's bucket starts
// full now.
std::unique_ptr<VaultClient> finishClient(std::unique_ptr<VaultClient::Impl> impl,
                                          ClientHooks hooks, Transport transport,
                                          TogetherTransport together) {
  impl->sender.emplace(impl->send, completeHooks(std::move(hooks)), std::move(transport),
                       std::move(together), impl->rateLimit);
  return std::make_unique<VaultClient>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<VaultClient>> newVaultClientWithTransport(
    const platform::Environment& environment, ClientHooks hooks, Transport transport,
    TogetherTransport together) {
  Result<std::unique_ptr<VaultClient::Impl>> impl = configure(environment);
  if (!impl) return std::unexpected(impl.error());
  return finishClient(std::move(*impl), std::move(hooks), std::move(transport),
                      std::move(together));
}

Result<std::optional<VaultAnswer>> finishWrite(const Outcome& outcome) {
  if (const HttpResponse* answer = answerOf(outcome); answer && answer->status == 404) {
    // A 404 whose body is only white space is a login without answer, not a failure.
    if (isBlank(answer->body)) return std::nullopt;
    Result<std::optional<VaultAnswer>> read = readAnswer(answer->body);
    if (!read) return read;
  }
  if (!outcome) return std::unexpected(outcome.error().error);
  return readAnswer(outcome->body);
}

Result<KvSecret> finishKvRead(std::string_view location, const Outcome& outcome) {
  auto readFailure = [&](const Error& cause) {
    return fail("error encountered while reading secret at " + std::string(location), cause);
  };
  auto notFound = [&] { return fail("secret not found: at " + std::string(location)); };

  std::optional<VaultAnswer> answer;
  if (const HttpResponse* got = answerOf(outcome); got && got->status == 404) {
    if (isBlank(got->body)) return notFound();
    Result<std::optional<VaultAnswer>> read = readAnswer(got->body);
    if (!read) return readFailure(read.error());
    // A 404 that still carries warnings or data (a deleted version, a wrong path) is an
    // answer; anything else means there is no secret.
    if (!*read ||
        ((*read)->warnings.empty() && (!(*read)->data || (*read)->data->members.empty()))) {
      return notFound();
    }
    answer = std::move(**read);
  } else if (!outcome) {
    return readFailure(outcome.error().error);
  } else {
    Result<std::optional<VaultAnswer>> read = readAnswer(outcome->body);
    if (!read) return readFailure(read.error());
    if (!*read) return notFound();
    answer = std::move(**read);
  }
  Result<KvSecret> secret = kvSecretFromAnswer(std::move(*answer));
  if (!secret) return fail("error parsing secret at " + std::string(location), secret.error());
  return secret;
}

Result<std::unique_ptr<VaultClient>> newVaultClient(const platform::Environment& environment,
                                                    ClientHooks hooks) {
  Result<std::unique_ptr<VaultClient::Impl>> impl = configure(environment);
  if (!impl) return std::unexpected(impl.error());
  Result<std::unique_ptr<HttpSession>> session = HttpSession::create((*impl)->connection);
  if (!session) return configurationError(session.error().text);
  (*impl)->session = std::move(*session);
  HttpSession* raw = (*impl)->session.get();
  return finishClient(
      std::move(*impl), std::move(hooks),
      [raw](const HttpRequest& request) { return raw->send(request); },
      [raw](size_t count, const MakeRequest& make, const TakeAnswer& take) {
        raw->sendTogether(count, make, take);
      });
}

}  // namespace envhatch::vault
