#include "vault/client.h"

#include <random>
#include <thread>
#include <utility>

#include "support/wipe.h"
#include "vault/answer.h"
#include "vault/client_internal.h"
#include "net/http.h"
#include "vault/operation.h"
#include "net/proxy.h"
#include "net/rate_limit.h"
#include "vault/settings.h"
#include "net/srv.h"
#include "net/tls.h"
#include "net/url.h"

namespace envhatch::vault {

struct VaultClient::Impl {
  std::string wrapTtl;
  SendSettings send;                  // handed to the sender by finishClient
  net::ConnectionSettings connection;
  net::Url address;
  std::optional<std::string> unixSocket;
  std::optional<net::LookalikePassword> lookalike;
  bool srvLookup = false;
  std::optional<net::RateLimit> rateLimit;
  std::string nameSpace;
  std::string token;
  std::unique_ptr<net::HttpSession> session;  // absent when transfers were given
  std::optional<Sender> sender;               // made by finishClient

  // The operation of one request to the API path. The SRV lookup, where it applies, is made
  // here and counts against the operation's time limit, unless `known` already holds its
  // result; `found` receives it.
  Operation operation(std::string method, std::string_view apiPath,
                      const std::optional<net::SrvTarget>& known = std::nullopt,
                      std::optional<net::SrvTarget>* found = nullptr) const;
};

Operation VaultClient::Impl::operation(std::string method, std::string_view apiPath,
                                       const std::optional<net::SrvTarget>& known,
                                       std::optional<net::SrvTarget>* found) const {
  const ClientHooks& hooks = sender->hooks();
  Operation op;
  op.method = std::move(method);
  op.url = address;
  op.url.opaque.clear();
  op.url.rawQuery.clear();
  op.url.path = net::joinPath(address.path, "/v1/" + std::string(apiPath));
  op.host = address.host;
  op.unixSocket = unixSocket;
  op.lookalike = lookalike;
  op.start = hooks.now();
  if (srvLookup && !unixSocket && net::urlPort(address).empty()) {
    // The lookup counts against the time limit. Only the connection goes to the target; the
    // URL, the TLS server name and the Host header keep naming the address.
    net::SrvTarget srv;
    if (known) {
      srv = *known;
    } else {
      std::optional<std::chrono::nanoseconds> within;
      if (auto deadline = operationDeadline(*op.start, send)) within = *deadline - hooks.now();
      srv = net::findSrvTarget(hooks.lookupSrv, hooks.random, net::urlHostname(address), within);
      if (found != nullptr && !srv.timedOut) *found = srv;
    }
    if (srv.timedOut) op.failure = kDeadlineExceeded;
    op.srvTarget = std::move(srv.target);
  }
  op.headers.push_back(net::Header{"X-Vault-Request", "true"});
  if (!nameSpace.empty()) op.headers.push_back(net::Header{"X-Vault-Namespace", nameSpace});
  if (!wrapTtl.empty()) op.headers.push_back(net::Header{"X-Vault-Wrap-TTL", wrapTtl});
  op.token = token;
  return op;
}

namespace {

// Wipes the body of the answer an outcome holds, once it was read, and frees its memory
// before the values read from it are used.
void wipeAnswer(Outcome& outcome) {
  std::string* body = outcome ? &outcome->body
                      : outcome.error().response ? &outcome.error().response->body
                                                 : nullptr;
  if (body == nullptr) return;
  wipe::text(*body);
  std::string().swap(*body);
}

}  // namespace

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
  Outcome outcome = impl_->sender->send(op);
  // The body holds the login's secret, the answer the token.
  wipe::text(*op.body);
  Result<std::optional<VaultAnswer>> written = finishWrite(outcome);
  wipeAnswer(outcome);
  return written;
}

Result<> VaultClient::revokeToken() {
  // No body: the token to revoke is the one that goes with the request.
  Outcome outcome = impl_->sender->send(impl_->operation("PUT", "auth/token/revoke-self"));
  if (!outcome) return std::unexpected(outcome.error().error);
  return {};
}

Result<KvSecret> VaultClient::readKvSecret(std::string_view mount, std::string_view path) {
  std::string location = std::string(mount) + "/data/" + std::string(path);
  Outcome outcome = impl_->sender->send(impl_->operation("GET", location));
  Result<KvSecret> secret = finishKvRead(location, outcome);
  wipeAnswer(outcome);
  return secret;
}

void VaultClient::readKvSecrets(std::string_view mount, const std::vector<std::string>& paths,
                                const std::function<bool(Result<KvSecret> secret)>& use) {
  auto locationOf = [&](size_t index) { return std::string(mount) + "/data/" + paths[index]; };
  // The first read looks the SRV records up, within its time limit; the others connect where
  // it found, so no lookup holds up reads under way. Their time limits run from when their
  // turn to go out comes.
  std::vector<Operation> operations;
  operations.reserve(paths.size());
  std::optional<net::SrvTarget> srv;
  for (size_t index = 0; index < paths.size(); ++index) {
    Operation& op = operations.emplace_back(
        impl_->operation("GET", locationOf(index), srv, index == 0 ? &srv : nullptr));
    if (index > 0) op.start.reset();
  }
  impl_->sender->sendMany(
      std::move(operations), [&](size_t index, Outcome outcome) {
        // The answer's body goes once it is read, before the pairs are used.
        Result<KvSecret> secret = finishKvRead(locationOf(index), outcome);
        wipeAnswer(outcome);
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

// Takes the settings from the environment, then loads what they name: the client certificate
// pair, the trust anchors, the proxy for every request and the address. The first failure ends
// the creation.
Result<std::unique_ptr<VaultClient::Impl>> configure(const platform::Environment& environment) {
  Result<ClientSettings> settings = readClientSettings(environment);
  if (!settings) return configurationError(settings.error().text);
  auto impl = std::make_unique<VaultClient::Impl>();
  if (settings->maxRetries) impl->send.maxRetries = *settings->maxRetries;
  impl->rateLimit = settings->rateLimit;
  // Zero keeps the default limit; a negative value removes it.
  if (settings->timeout && settings->timeout->count() != 0) {
    impl->send.timeLimit = *settings->timeout;
  }
  impl->connection.skipVerify = settings->skipVerify;
  impl->srvLookup = settings->srvLookup;
  impl->send.tlsServerName = settings->tlsServerName;
  impl->send.followRedirects = !settings->disableRedirects;

  const std::string& clientCert = settings->clientCert;
  const std::string& clientKey = settings->clientKey;
  // The client certificate pair first, then the trust anchors.
  if (!clientCert.empty() && !clientKey.empty()) {
    Result<net::ClientCertificate> pair = net::loadClientCertificate(clientCert, clientKey);
    if (!pair) return configurationError(pair.error().text);
    impl->connection.clientChain = std::move(pair->chain);
    impl->connection.clientKey = std::move(pair->key);
  } else if (!clientCert.empty() || !clientKey.empty()) {
    return configurationError("both client cert and client key must be provided");
  }
  Result<net::Certificates> anchors =
      net::loadTrustAnchors(net::TrustAnchorSources{settings->caFile, settings->caBytes, settings->caPath});
  if (!anchors) return configurationError(anchors.error().text);
  impl->connection.trust = net::chooseTrustAnchors(std::move(*anchors));

  // The proxy for every request must parse as a URL as it is written, or no client is made.
  // Each proxy value is read here, once, as the HTTP layer reads it; a value that fails that
  // is the error of every request that chooses its proxy.
  if (!settings->proxyAddress.empty()) {
    Result<net::Url> proxy = net::parseUrl(settings->proxyAddress);
    if (!proxy) return configurationError(proxy.error().text);
  }
  impl->send.proxy = net::checkProxies(net::ProxySettings{
      settings->proxyAddress, settings->httpsProxy, settings->httpProxy, settings->noProxy});

  std::string inForce = !settings->agentAddress.empty() ? settings->agentAddress
                        : !settings->address.empty()    ? settings->address
                                                        : std::string(kDefaultAddress);
  Result<net::Url> parsed = net::parseUrl(inForce);
  if (!parsed) return std::unexpected(parsed.error());
  impl->address = std::move(*parsed);
  impl->lookalike = net::findLookalikePassword(inForce, impl->address);
  if (inForce.starts_with("unix://")) {
    // Requests over a Unix socket are plain HTTP to the local host, without path prefix.
    impl->unixSocket = inForce.substr(7);
    impl->address.scheme = "http";
    impl->address.host = "localhost";
    impl->address.path.clear();
    impl->address.opaque.clear();
  }

  impl->token = std::move(settings->token);
  impl->nameSpace = std::move(settings->nameSpace);
  impl->wrapTtl = std::move(settings->wrapTtl);
  return impl;
}

}  // namespace

namespace {

// The configured client with its clock, waits and transport; the rate limiter's bucket starts
// full now.
std::unique_ptr<VaultClient> finishClient(std::unique_ptr<VaultClient::Impl> impl,
                                          ClientHooks hooks, net::Transfers& transfers) {
  impl->sender.emplace(impl->send, completeHooks(std::move(hooks)), transfers, impl->rateLimit);
  return std::make_unique<VaultClient>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<VaultClient>> newVaultClientWithTransfers(
    const platform::Environment& environment, ClientHooks hooks, net::Transfers& transfers) {
  Result<std::unique_ptr<VaultClient::Impl>> impl = configure(environment);
  if (!impl) return std::unexpected(impl.error());
  return finishClient(std::move(*impl), std::move(hooks), transfers);
}

Result<std::optional<VaultAnswer>> finishWrite(const Outcome& outcome) {
  if (const net::HttpResponse* answer = answerOf(outcome); answer && answer->status == 404) {
    // A 404 whose body is only white space is a login without answer, not a failure.
    if (isBlank(answer->body)) return std::nullopt;
    Result<std::optional<VaultAnswer>> read = readAnswer(answer->body);
    if (!read) return read;
  }
  if (!outcome) return std::unexpected(outcome.error().error);
  return readAnswer(outcome->body);
}

Result<KvSecret> finishKvRead(std::string_view location, Outcome& outcome) {
  auto readFailure = [&](const Error& cause) {
    return fail("error encountered while reading secret at " + std::string(location), cause);
  };
  auto notFound = [&] { return fail("secret not found: at " + std::string(location)); };

  std::optional<VaultAnswer> answer;
  if (const net::HttpResponse* got = answerOf(outcome); got && got->status == 404) {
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
    Result<std::optional<VaultAnswer>> read = takeAnswer(outcome->body);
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
  Result<std::unique_ptr<net::HttpSession>> session = net::HttpSession::create((*impl)->connection);
  if (!session) return configurationError(session.error().text);
  (*impl)->session = std::move(*session);
  net::Transfers& transfers = *(*impl)->session;
  return finishClient(std::move(*impl), std::move(hooks), transfers);
}

}  // namespace envhatch::vault
