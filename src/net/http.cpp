#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "net/tls.h"
#include "support/text.h"
#include "support/wipe.h"

namespace envhatch::net {

namespace {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

template <typename T>
Result<void> setOption(CURL* handle, CURLoption option, T value) {
  if (CURLcode code = curl_easy_setopt(handle, option, value); code != CURLE_OK) {
    return fail(curl_easy_strerror(code));
  }
  return {};
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return text::toLowerAscii(a) == text::toLowerAscii(b);
}

// Passes `text` to libcurl, which keeps its own copy.
Result<void> setBlob(CURL* handle, CURLoption option, const std::string& text) {
  curl_blob blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
  return setOption(handle, option, &blob);
}

// libcurl's hook for each new TLS context (of the server's connection and of a proxy's): it
// trusts the certificates of `certificates`, a CertificateSet.
CURLcode trustCertificates(CURL*, void* sslContext, void* certificates) {
  return trustOnly(sslContext, *static_cast<const CertificateSet*>(certificates))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// The certificates that the connections trust.
Result<void> applyTrust(CURL* handle, const TrustAnchors& trust) {
  if (trust.certificates) {
    // Only these certificates are trusted: the built-in bundle and directory are dropped, and
    // each new TLS context gets the certificates parsed when the client was created, rather
    // than a text for libcurl to parse once more.
    void* certificates = const_cast<CertificateSet*>(trust.certificates.get());
    for (Result<void> step : {
             setOption(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
             setOption(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
             setOption(handle, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)),
             setOption(handle, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)),
             setOption(handle, CURLOPT_SSL_CTX_FUNCTION, trustCertificates),
             setOption(handle, CURLOPT_SSL_CTX_DATA, certificates),
         }) {
      if (!step) return step;
    }
  } else {
    // The system's store, named here because a libcurl may have none built in (the release
    // build's has none, as the store's place differs between distributions). A part that is
    // missing is dropped rather than left to a built-in path that names it.
    for (auto [option, path] :
         {std::pair{CURLOPT_CAINFO, trust.bundle}, std::pair{CURLOPT_PROXY_CAINFO, trust.bundle},
          std::pair{CURLOPT_CAPATH, trust.directory},
          std::pair{CURLOPT_PROXY_CAPATH, trust.directory}}) {
      if (Result<void> step = setOption(handle, option, path ? path->c_str() : nullptr); !step) {
        return step;
      }
    }
  }
  return {};
}

// The settings every connection of the session shares.
Result<void> applyConnectionSettings(CURL* handle, const ConnectionSettings& settings) {
  long verify = settings.skipVerify ? 0L : 1L;
  long verifyHost = settings.skipVerify ? 0L : 2L;
  for (Result<void> step : {
           setOption(handle, CURLOPT_NOSIGNAL, 1L),
           // The client decides about redirects itself.
           setOption(handle, CURLOPT_FOLLOWLOCATION, 0L),
           setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https"),
           setOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)),
           setOption(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
           setOption(handle, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
           setOption(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kConnectLimit).count())),
           setOption(handle, CURLOPT_TCP_KEEPALIVE, 1L),
           setOption(handle, CURLOPT_TCP_KEEPIDLE, 30L),
           setOption(handle, CURLOPT_TCP_KEEPINTVL, 30L),
           setOption(handle, CURLOPT_MAXAGE_CONN, 90L),
           setOption(handle, CURLOPT_MAXCONNECTS, 100L),
           // Compressed answers are not asked for: a small one can expand without bound.
           setOption(handle, CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr)),
           // The proxy is decided per request by the client; libcurl must not read the
           // proxy variables of the environment on its own.
           setOption(handle, CURLOPT_PROXY, ""),
           setOption(handle, CURLOPT_NOPROXY, ""),
           setOption(handle, CURLOPT_SSL_VERIFYPEER, verify),
           setOption(handle, CURLOPT_SSL_VERIFYHOST, verifyHost),
           setOption(handle, CURLOPT_PROXY_SSL_VERIFYPEER, verify),
           setOption(handle, CURLOPT_PROXY_SSL_VERIFYHOST, verifyHost),
       }) {
    if (!step) return step;
  }
  if (Result<void> trusted = applyTrust(handle, settings.trust); !trusted) return trusted;
  if (settings.clientChain && settings.clientKey) {
    for (Result<void> step : {
             setBlob(handle, CURLOPT_SSLCERT_BLOB, *settings.clientChain),
             setOption(handle, CURLOPT_SSLCERTTYPE, "PEM"),
             setBlob(handle, CURLOPT_SSLKEY_BLOB, *settings.clientKey),
             setOption(handle, CURLOPT_SSLKEYTYPE, "PEM"),
         }) {
      if (!step) return step;
    }
  }
  return {};
}

// Watches the phase between the TCP connection and the first byte of the request (the TLS
// handshake, and a proxy's tunnel before it), which libcurl's connect time-out does not bound
// apart from the TCP connection.
class HandshakeWatch {
 public:
  explicit HandshakeWatch(CURL* handle) : handle_(handle) {}

  // True once the handshake has lasted kHandshakeLimit.
  bool expired() {
    // The local port is known once the TCP connection stands (libcurl's connect time stays
    // zero until the TLS handshake is done too); the pre-transfer time once the request may go.
    long localPort = 0;
    curl_off_t ready = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK ||
        curl_easy_getinfo(handle_, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK ||
        localPort == 0 || ready != 0) {
      watching_ = false;
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (!watching_) {
      watching_ = true;
      since_ = now;
    }
    return now - since_ >= kHandshakeLimit;
  }

 private:
  CURL* handle_;
  bool watching_ = false;
  std::chrono::steady_clock::time_point since_{};
};

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Where the body of one answer goes.
struct BodySink {
  CURL* handle;
  const std::function<bool(int)>& retried;
  std::string& body;
  std::size_t allowance = SIZE_MAX;  // the most it may hold (Transfers::allow)
  bool cut = false;                  // the transfer was stopped at kRetriedBodyLimit
  bool tooLarge = false;             // the answer outgrew kAnswerLimit
  bool overAllowance = false;        // the answer outgrew `allowance`
  std::size_t wanted = 0;            // then: what it needed at least
  bool outOfMemory = false;          // the body could not be kept
};

// The announced length of the answer under way through `handle`; none when not announced.
std::optional<std::size_t> announcedLength(CURL* handle) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(announced);
}

// Where the header lines of one answer go. libcurl itself refuses a header line over 100 KiB
// and headers over 300 KiB in all.
struct HeaderSink {
  std::vector<Header>& headers;
  bool ended = false;  // the answer's header lines are all in (after any 1xx interim answer)
  bool outOfMemory = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* target) noexcept {
  try {
    auto* sink = static_cast<BodySink*>(target);
    size_t length = size * count;
    if (sink->retried && sink->body.size() + length > kRetriedBodyLimit) {
      long status = 0;
      curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
      if (sink->retried(static_cast<int>(status))) {
        // Stopping the transfer makes the HTTP layer close the connection instead of
        // reading the rest of an answer nobody will use.
        sink->body.append(data, kRetriedBodyLimit - sink->body.size());
        sink->cut = true;
        return 0;
      }
    }
    if (sink->body.size() + length > kAnswerLimit) {
      sink->tooLarge = true;
      return 0;
    }
    std::optional<std::size_t> announced = announcedLength(sink->handle);
    if (std::size_t needed = std::max(sink->body.size() + length, announced.value_or(0));
        needed > sink->allowance) {
      sink->overAllowance = true;
      sink->wanted = needed;

      return 0;
    }
    if (sink->body.empty() && announced && *announced <= kAnswerLimit) {
      // An announced length is room made once, instead of growing the body step by step to
      // up to twice its size.
      sink->body.reserve(*announced);
    }
    if (std::string& body = sink->body; body.size() + length > body.capacity()) {
      // Grown by hand, so that the bytes of the smaller buffer are wiped before it goes.
      std::string larger;
      larger.reserve(std::max(body.size() + length, 2 * body.capacity()));
      larger.append(body);
      wipe::text(body);
      body.swap(larger);
    }
    sink->body.append(data, length);
    return length;
  } catch (const std::bad_alloc&) {
    static_cast<BodySink*>(target)->outOfMemory = true;
    return 0;  // stops the transfer
  }
}

size_t writeHeader(char* data, size_t size, size_t count, void* target) noexcept {
  try {
    auto* sink = static_cast<HeaderSink*>(target);
    std::vector<Header>* headers = &sink->headers;
    std::string_view line(data, size * count);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    // A new status line starts a new answer (after a 1xx interim answer).
    if (line.starts_with("HTTP/")) {
      headers->clear();
      sink->ended = false;
      return size * count;
    }
    if (line.empty()) {
      sink->ended = true;
      return size * count;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return size * count;
  } catch (const std::bad_alloc&) {
    static_cast<HeaderSink*>(target)->outOfMemory = true;
    return 0;
  }
}

// A header value that holds a line break or another control character (but tab) would
// change the request's framing.
bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// Plain HTTP where a TLS record was expected shows as one of these OpenSSL faults.
bool looksLikePlainHttp(std::string_view detail) {
  return text::contains(detail, "wrong version number") ||
         text::contains(detail, "packet length too long") ||
         text::contains(detail, "record layer failure");
}

// Sets up the HTTP layer for the whole process. HttpSession::create calls it once, on the
// program's one thread, so that a run that sends nothing (help, version, completion) does not
// pay for it.
Result<> initHttp() {
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("cannot start the HTTP layer: ") + curl_easy_strerror(code));
  }
  return {};
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equalFoldAscii(header.name, name)) return header.value;
  }
  return {};
}

namespace {

// One request under way: its handle, the request it sends and where its answer goes.
struct Transfer {
  TransferId id;
  std::unique_ptr<CURL, CurlCleanup> owned;
  CURL* handle = owned.get();
  HttpRequest request;  // the handle reads its body, and the sink its retry rule, from here
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  BodySink body{handle, request.retried, response.body};
  HeaderSink headerSink{response.headers};
  HeaderList headers;
  HeaderList connectTo;  // handed to the session: a connection it set up may serve others
  HandshakeWatch watch{handle};
  bool handshakeExpired = false;
  CURLcode result = CURLE_OK;

  Transfer(TransferId transferId, std::unique_ptr<CURL, CurlCleanup> easy, HttpRequest sent)
      : id(transferId), owned(std::move(easy)), request(std::move(sent)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // A body not handed on (the transfer was dropped or cut short) may hold secrets.
  ~Transfer() { wipe::text(response.body); }

  Result<void> makeLists();
  Result<void> prepare();
  // The answer or the failure, once the transfer is over.
  Exchange finish();
};

// The lists libcurl reads the request's header lines and connect-to rule from.
Result<void> Transfer::makeLists() {
  if (request.connectTo) {
    // "::host:port" sends any host and port of the URL to this one.
    connectTo.reset(curl_slist_append(nullptr, ("::" + *request.connectTo).c_str()));
    if (!connectTo) return fail("out of memory");
  }
  auto append = [&](const std::string& line) -> Result<void> {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) return fail("out of memory");
    static_cast<void>(headers.release());
    headers.reset(extended);
    return {};
  };
  for (const Header& header : request.headers) {
    if (!validHeaderValue(header.value)) {
      return fail("invalid header field value for " + text::quote(header.name));
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    Result<void> added =
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    if (!added) return added;
  }
  // No Content-Type, no Expect and no Accept line of the HTTP layer's own.
  for (const char* removed : {"Content-Type:", "Expect:", "Accept:"}) {
    if (Result<void> added = append(removed); !added) return added;
  }
  return {};
}

Result<void> Transfer::prepare() {
  if (Result<void> made = makeLists(); !made) return made;
  CURL* curl = handle;

  bool isGet = request.method == "GET";
  bool overSocket = request.unixSocket.has_value();
  for (Result<void> step : {
           setOption(curl, CURLOPT_URL, request.url.c_str()),
           setOption(curl, CURLOPT_HTTPHEADER, headers.get()),
           setOption(curl, CURLOPT_UNIX_SOCKET_PATH,
                     overSocket ? request.unixSocket->c_str() : nullptr),
           setOption(curl, CURLOPT_PROXY, overSocket ? "" : request.proxy.c_str()),
           setOption(curl, CURLOPT_PROXYUSERNAME,
                     request.proxyAuth ? request.proxyUser.c_str() : nullptr),
           setOption(curl, CURLOPT_PROXYPASSWORD,
                     request.proxyAuth ? request.proxyPassword.c_str() : nullptr),
           setOption(curl, CURLOPT_CONNECT_TO, connectTo.get()),
           setOption(curl, CURLOPT_HTTPAUTH, request.basicAuth ? CURLAUTH_BASIC : CURLAUTH_NONE),
           setOption(curl, CURLOPT_USERNAME, request.basicAuth ? request.user.c_str() : nullptr),
           setOption(curl, CURLOPT_PASSWORD,
                     request.basicAuth ? request.password.c_str() : nullptr),
           // Waits for a connection being set up to tell whether it carries requests side by
           // side, rather than open another with its own TLS handshake.
           setOption(curl, CURLOPT_PIPEWAIT, 1L),
           setOption(curl, CURLOPT_FRESH_CONNECT, request.freshConnection ? 1L : 0L),
           setOption(curl, CURLOPT_WRITEFUNCTION, writeBody),
           setOption(curl, CURLOPT_WRITEDATA, static_cast<void*>(&body)),
           setOption(curl, CURLOPT_HEADERFUNCTION, writeHeader),
           setOption(curl, CURLOPT_HEADERDATA, static_cast<void*>(&headerSink)),
           setOption(curl, CURLOPT_ERRORBUFFER, errorBuffer),
       }) {
    if (!step) return step;
  }
  if (isGet && !request.body) {
    for (Result<void> step :
         {setOption(curl, CURLOPT_CUSTOMREQUEST, nullptr), setOption(curl, CURLOPT_HTTPGET, 1L)}) {
      if (!step) return step;
    }
  } else {
    const char* sent = request.body ? request.body->c_str() : "";
    size_t size = request.body ? request.body->size() : 0;
    for (Result<void> step :
         {setOption(curl, CURLOPT_POST, 1L),
          setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)),
          setOption(curl, CURLOPT_POSTFIELDS, sent),
          setOption(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str())}) {
      if (!step) return step;
    }
  }
  return {};
}

Exchange Transfer::finish() {
  // The header list must outlive the transfer only; the handle must not keep pointers to it.
  static_cast<void>(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr));
  CURLcode code = result;
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.cut)) {
    std::string detail =
        errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    auto kind = TransportFailure::Kind::Other;
    if (body.tooLarge) {
      detail = "answer larger than " + std::to_string(kAnswerLimit / (1024 * 1024)) +
               " MiB; not read further";
    } else if (body.overAllowance) {
      return std::unexpected(TransportFailure{"answer larger than its allowance",
                                              TransportFailure::Kind::OverAllowance, body.wanted});
    } else if (body.outOfMemory || headerSink.outOfMemory) {
      detail = "out of memory while reading the answer";
    } else if (code == CURLE_OUT_OF_MEMORY) {
      // libcurl says so also when it refuses a header line that is too long.
      detail = "answer header line too long, or out of memory";
    } else if (handshakeExpired) {
      detail = "TLS handshake timeout";
    } else if (code == CURLE_SSL_CONNECT_ERROR && looksLikePlainHttp(detail)) {
      kind = TransportFailure::Kind::PlainHttpToTls;
      // Worded like the TLS layer of other Vault clients so that the hint about plain HTTP
      // servers applies.
      detail = "tls: oversized record received (" + detail + ")";
    }
    return std::unexpected(TransportFailure{std::move(detail), kind});
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  response.multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
  curl_off_t sent = 0, begun = 0;
  if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK &&
      curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &begun) == CURLE_OK &&
      begun >= sent) {
    response.wait = std::chrono::microseconds(begun - sent);
  }
  return std::move(response);
}

}  // namespace


struct HttpSession::Impl {
  Certificates trusted;  // what the TLS contexts of the handles point at
  std::unique_ptr<CURL, CurlCleanup> model;  // the settings that every transfer's handle copies
  std::vector<std::unique_ptr<CURL, CurlCleanup>> idle;  // handles kept for the next transfers
  // The connect-to lists of every request so far: a connection one of them set up may serve a
  // later request, and libcurl keeps pointing at the list it was set up with.
  std::vector<HeaderList> connectTo;
  // Holds the open connections between requests; declared after the handles, so that it is
  // cleaned up first.
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::map<TransferId, std::unique_ptr<Transfer>> active;
  std::vector<Finished> ended;  // transfers that ended before going out, or were found over
  TransferId lastId = 0;
  // How long the last TLS handshake of the session took.
  std::optional<std::chrono::microseconds> handshake;

  ~Impl();
  std::unique_ptr<CURL, CurlCleanup> handleForTransfer();
  // Runs the transfers and moves those that are over to `ended`; false when libcurl fails.
  bool perform();
  void end(std::map<TransferId, std::unique_ptr<Transfer>>::iterator at, CURLcode result);
  std::optional<std::chrono::microseconds> handshakeOf(CURL* handle) const;
};

HttpSession::Impl::~Impl() {
  for (auto& [id, transfer] : active) curl_multi_remove_handle(multi.get(), transfer->handle);
  multi.reset();
}

std::unique_ptr<CURL, CurlCleanup> HttpSession::Impl::handleForTransfer() {
  if (!idle.empty()) {
    std::unique_ptr<CURL, CurlCleanup> handle = std::move(idle.back());
    idle.pop_back();
    return handle;
  }
  return std::unique_ptr<CURL, CurlCleanup>(curl_easy_duphandle(model.get()));
}

std::optional<std::chrono::microseconds> HttpSession::Impl::handshakeOf(CURL* handle) const {
  curl_off_t connected = 0, secured = 0;
  if (curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
      curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK &&
      secured > connected) {
    return std::chrono::microseconds(secured - connected);
  }
  return handshake;
}

void HttpSession::Impl::end(std::map<TransferId, std::unique_ptr<Transfer>>::iterator at,
                            CURLcode result) {
  std::unique_ptr<Transfer> transfer = std::move(at->second);
  active.erase(at);
  // Removing the handle keeps a finished connection open for the next request and closes one
  // that was cut off.
  curl_multi_remove_handle(multi.get(), transfer->handle);
  transfer->result = result;
  handshake = handshakeOf(transfer->handle);
  ended.push_back(Finished{transfer->id, transfer->finish()});
  idle.push_back(std::move(transfer->owned));
}

bool HttpSession::Impl::perform() {
  int running = 0;
  if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    auto at = active.find(static_cast<Transfer*>(owner)->id);
    if (at != active.end()) end(at, message->data.result);
  }
  for (auto at = active.begin(); at != active.end();) {
    auto here = at++;
    if (here->second->watch.expired()) {
      here->second->handshakeExpired = true;
      end(here, CURLE_OPERATION_TIMEDOUT);
    }
  }
  return true;
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::~HttpSession() = default;

Result<std::unique_ptr<HttpSession>> HttpSession::create(const ConnectionSettings& settings) {
  static const Result<> ready = initHttp();
  if (!ready) return std::unexpected(ready.error());
  auto impl = std::make_unique<Impl>();
  impl->model.reset(curl_easy_init());
  if (!impl->model) return fail("cannot start the HTTP layer");
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return fail("cannot start the HTTP layer");
  impl->trusted = settings.trust.certificates;
  if (Result<void> applied = applyConnectionSettings(impl->model.get(), settings); !applied) {
    return std::unexpected(applied.error());
  }
  return std::unique_ptr<HttpSession>(new HttpSession(std::move(impl)));
}

TransferId HttpSession::start(HttpRequest request) {
  TransferId id = ++impl_->lastId;
  auto failed = [&](std::string cause) {
    impl_->ended.push_back(Finished{id, std::unexpected(TransportFailure{std::move(cause)})});
    return id;
  };
  std::unique_ptr<CURL, CurlCleanup> handle = impl_->handleForTransfer();
  if (!handle) return failed("out of memory");
  auto transfer = std::make_unique<Transfer>(id, std::move(handle), std::move(request));
  if (Result<void> prepared = transfer->prepare(); !prepared) {
    impl_->idle.push_back(std::move(transfer->owned));
    return failed(prepared.error().text);
  }
  if (transfer->connectTo) impl_->connectTo.push_back(std::move(transfer->connectTo));
  curl_easy_setopt(transfer->handle, CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
  if (curl_multi_add_handle(impl_->multi.get(), transfer->handle) != CURLM_OK) {
    impl_->idle.push_back(std::move(transfer->owned));
    return failed("out of memory");
  }
  impl_->active.emplace(id, std::move(transfer));
  return id;
}

void HttpSession::allow(TransferId id, std::size_t bytes) {
  if (auto at = impl_->active.find(id); at != impl_->active.end()) {
    at->second->body.allowance = bytes;
  }
}

void HttpSession::cancel(TransferId id) {
  std::erase_if(impl_->ended, [&](const Finished& finished) { return finished.id == id; });
  auto at = impl_->active.find(id);
  if (at == impl_->active.end()) return;
  curl_multi_remove_handle(impl_->multi.get(), at->second->handle);
  impl_->idle.push_back(std::move(at->second->owned));
  impl_->active.erase(at);
}

TransferProgress HttpSession::progress(TransferId id) const {
  TransferProgress progress;
  auto at = impl_->active.find(id);
  if (at == impl_->active.end()) return progress;
  CURL* handle = at->second->handle;
  progress.received = at->second->response.body.size();
  // A handle that served an earlier transfer tells that one's length until the new answer's
  // header lines are in.
  if (at->second->headerSink.ended) progress.announced = announcedLength(handle);
  // The pre-transfer time is set once the request may go out: the connection stands, its TLS
  // handshake done.
  curl_off_t ready = 0;
  if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready <= 0) {
    return progress;
  }
  Connection connection;
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL) {
    connection.multiplexed = choseHttp2(tls->internals).value_or(false);
  }
  connection.handshake = impl_->handshakeOf(handle);
  progress.connection = connection;
  return progress;
}

// How long a wait for several transfers under way lasts at most, in milliseconds: libcurl may
// hold frames of one stream back until it runs again, with nothing on the socket to wake it.
constexpr int kTogetherWait = 5;

std::vector<Finished> HttpSession::work(std::chrono::nanoseconds wait) {
  Impl& impl = *impl_;
  auto failAll = [&] {
    while (!impl.active.empty()) impl.end(impl.active.begin(), CURLE_OUT_OF_MEMORY);
  };
  if (impl.ended.empty() && !impl.active.empty() && !impl.perform()) failAll();
  if (impl.ended.empty()) {
    // Wakes at least once a second to look at the handshakes.
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(
        std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds::zero(),
                                             std::chrono::seconds(1)));
    int timeout = static_cast<int>(milliseconds.count());
    if (impl.active.size() > 1) timeout = std::min(timeout, kTogetherWait);
    if (curl_multi_poll(impl.multi.get(), nullptr, 0, timeout, nullptr) != CURLM_OK) {
      failAll();
    } else if (!impl.active.empty() && !impl.perform()) {
      failAll();
    }

  }
  return std::exchange(impl.ended, {});
}

}  // namespace envhatch::net
