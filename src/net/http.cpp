#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <utility>

#include "support/text.h"
#include "net/answer_budget.h"
#include "net/tls.h"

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
  if (const TrustAnchors& trust = settings.trust; trust.certificates) {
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
  bool cut = false;          // the transfer was stopped at kRetriedBodyLimit
  bool tooLarge = false;     // the answer outgrew kAnswerLimit
  bool outOfMemory = false;  // the body could not be kept
};

// Where the header lines of one answer go. libcurl itself refuses a header line over 100 KiB
// and headers over 300 KiB in all.
struct HeaderSink {
  std::vector<Header>& headers;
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
    if (sink->body.empty()) {
      // An announced length is room made once, instead of growing the body step by step to
      // up to twice its size.
      curl_off_t announced = -1;
      if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced > 0 && static_cast<size_t>(announced) <= kAnswerLimit) {
        sink->body.reserve(static_cast<size_t>(announced));
      }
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

// One request underway: its own easy handle (or the session's), and where its answer goes.
struct Transfer {
  CURL* handle;
  std::unique_ptr<CURL, CurlCleanup> owned;  // a handle made for this transfer alone
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  BodySink body;
  HeaderSink headerSink{response.headers};
  HeaderList headers;
  HeaderList connectTo;  // must outlive every transfer that may reuse its connection
  HandshakeWatch watch{handle};
  bool handshakeExpired = false;
  CURLcode result = CURLE_OK;

  Transfer(CURL* easy, const HttpRequest& request)
      : handle(easy), body{easy, request.retried, response.body} {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<void> prepare(const HttpRequest& request);
  // The answer or the failure, once the transfer is over.
  Exchange finish();
};

Result<void> Transfer::prepare(const HttpRequest& request) {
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
           setOption(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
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
  Certificates trusted;  // what the TLS contexts of `handle` and its copies point at
  std::unique_ptr<CURL, CurlCleanup> handle;  // one request at a time goes through this one
  HeaderList connectTo;  // of the last request through `handle`, whose connection may stay
  // Holds the open connections between requests; declared after `handle`, so that it is
  // cleaned up first.
  std::unique_ptr<CURLM, MultiCleanup> multi;
  // The largest answer body read so far: the guess for the size of answers not yet seen.
  size_t largestAnswer = 0;
  // Transfers found over by a run of perform that does not own them: a run started while
  // another is under way (a retry sent while answers sent together are handed on) reads the
  // messages of both.
  std::vector<std::pair<CURL*, CURLcode>> overElsewhere;
  int depth = 0;  // how many runs of perform are under way

  // Makes transfer `index` when its turn comes; nullptr when it sends nothing; or the failure
  // that kept it from being made.
  using Begin = std::function<std::expected<std::unique_ptr<Transfer>, TransportFailure>(size_t)>;
  // Takes the answer of transfer `index` once it is over (none: it sent nothing); false: the
  // run ends, and the transfers still under way are dropped.
  using End = std::function<bool(size_t, std::optional<Exchange>)>;

  // Runs `count` transfers until all are over, at most `window` (and kConcurrentTransfers) at
  // once (so that only as many handles and buffers exist) and, with a budget, only as many as
  // it allows, giving up on each whose TLS handshake outlasts kHandshakeLimit.
  void perform(size_t count, const Begin& begin, const End& end, AnswerBudget* budget = nullptr,
               size_t window = kConcurrentTransfers);
};

// How long a wait for the requests sent together lasts at most, in milliseconds.
constexpr int kTogetherWait = 5;

void HttpSession::Impl::perform(size_t count, const Begin& begin, const End& end,
                                AnswerBudget* budget, size_t window) {
  window = std::min(window, kConcurrentTransfers);
  ++depth;
  std::vector<std::pair<size_t, std::unique_ptr<Transfer>>> active;
  size_t next = 0;  // the first transfer not yet begun
  bool wanted = true;
  auto forget = [&](CURL* easy) {
    std::erase_if(overElsewhere, [&](const auto& over) { return over.first == easy; });
  };
  auto finish = [&](size_t slot, CURLcode result) {
    auto [index, transfer] = std::move(active[slot]);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(slot));
    transfer->result = result;
    // Removing the handle keeps a finished connection open for the next request and closes
    // one that was cut off.
    curl_multi_remove_handle(multi.get(), transfer->handle);
    forget(transfer->handle);
    largestAnswer = std::max(largestAnswer, transfer->response.body.size());
    if (!end(index, transfer->finish())) wanted = false;
  };
  auto startMore = [&] {
    for (; wanted && next < count && active.size() < window &&
           (budget == nullptr || budget->mayStart());
         ++next) {
      auto made = begin(next);
      if (!made) {
        if (!end(next, std::unexpected(std::move(made.error())))) wanted = false;
        continue;
      }
      if (!*made) {
        if (!end(next, std::nullopt)) wanted = false;
        continue;
      }
      std::unique_ptr<Transfer>& transfer = *made;
      curl_easy_setopt(transfer->handle, CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
      if (curl_multi_add_handle(multi.get(), transfer->handle) != CURLM_OK) {
        transfer->result = CURLE_OUT_OF_MEMORY;
        if (!end(next, transfer->finish())) wanted = false;
        continue;
      }
      if (budget != nullptr) budget->started(next);
      active.emplace_back(next, std::move(transfer));
    }
  };
  // The slot of the transfer with this handle; active.size() when it is not one of this run's.
  auto slotOf = [&](CURL* easy) {
    size_t slot = 0;
    while (slot < active.size() && active[slot].second->handle != easy) ++slot;
    return slot;
  };
  startMore();
  bool healthy = true;
  while (wanted && !active.empty()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      healthy = false;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE)
        overElsewhere.emplace_back(message->easy_handle, message->data.result);
    }
    // Taking an answer may run another perform, which reads messages of this run too.
    for (;;) {
      auto mine = std::ranges::find_if(
          overElsewhere, [&](const auto& over) { return slotOf(over.first) < active.size(); });
      if (!wanted || mine == overElsewhere.end()) break;
      auto [easy, result] = *mine;
      overElsewhere.erase(mine);
      finish(slotOf(easy), result);
    }
    for (size_t slot = 0; wanted && slot < active.size();) {
      Transfer& transfer = *active[slot].second;
      if (!transfer.watch.expired()) {
        ++slot;
        continue;
      }
      transfer.handshakeExpired = true;
      finish(slot, CURLE_OPERATION_TIMEDOUT);
    }
    if (budget != nullptr) {
      for (const auto& [index, transfer] : active) {
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        std::optional<size_t> length;
        if (announced >= 0) length = static_cast<size_t>(announced);
        budget->grew(index, length, transfer->response.body.size());
      }
    }
    startMore();
    if (active.empty()) break;
    // Wakes up at least once a second to look at the handshakes; with several transfers
    // under way (here or in the run this one is part of) every few milliseconds, as libcurl
    // may hold frames of one stream back until it runs again, with nothing on the socket to
    // wake it.
    int wait = count > 1 || depth > 1 ? kTogetherWait : 1000;
    if (curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr) != CURLM_OK) {
      healthy = false;
      break;
    }
  }
  if (!healthy) {
    while (wanted && !active.empty()) finish(active.size() - 1, CURLE_OUT_OF_MEMORY);
    for (; wanted && next < count; ++next) {
      if (!end(next, std::unexpected(TransportFailure{"out of memory"}))) wanted = false;
    }
  }
  // What is still under way once the answers are no longer wanted is dropped.
  for (auto& [index, transfer] : active) {
    curl_multi_remove_handle(multi.get(), transfer->handle);
    forget(transfer->handle);
  }
  --depth;
}

HttpSession::HttpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpSession::~HttpSession() = default;

Result<std::unique_ptr<HttpSession>> HttpSession::create(const ConnectionSettings& settings) {
  static const Result<> ready = initHttp();
  if (!ready) return std::unexpected(ready.error());
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return fail("cannot start the HTTP layer");
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return fail("cannot start the HTTP layer");
  impl->trusted = settings.trust.certificates;
  if (Result<void> applied = applyConnectionSettings(impl->handle.get(), settings); !applied) {
    return std::unexpected(applied.error());
  }
  return std::unique_ptr<HttpSession>(new HttpSession(std::move(impl)));
}

Exchange HttpSession::send(const HttpRequest& request) {
  Exchange exchange;
  impl_->perform(
      1,
      [&](size_t) -> std::expected<std::unique_ptr<Transfer>, TransportFailure> {
        auto transfer = std::make_unique<Transfer>(impl_->handle.get(), request);
        if (Result<void> prepared = transfer->prepare(request); !prepared) {
          return std::unexpected(TransportFailure{prepared.error().text});
        }
        // The session's handle keeps pointing at this list until the next request replaces
        // it.
        impl_->connectTo = std::move(transfer->connectTo);
        return transfer;
      },
      [&](size_t, std::optional<Exchange> answer) {
        if (answer) exchange = std::move(*answer);
        return true;
      });
  return exchange;
}

void HttpSession::sendTogether(size_t count, size_t window, const MakeRequest& make,
                               const TakeAnswer& take) {
  using Clock = std::chrono::steady_clock;
  // The requests stay until their transfers are over: a handle reads its body from one.
  std::map<size_t, HttpRequest> requests;
  struct Over {
    std::optional<Exchange> exchange;
    Clock::time_point when;
  };
  std::map<size_t, Over> waiting;  // answers over, but not yet handed on
  size_t handedOn = 0;             // the first answer not yet handed on
  AnswerBudget budget(kTogetherBudget, impl_->largestAnswer);
  impl_->perform(
      count,
      [&](size_t index) -> std::expected<std::unique_ptr<Transfer>, TransportFailure> {
        std::optional<HttpRequest> made = make(index);
        if (!made) return nullptr;
        const HttpRequest& request = requests[index] = std::move(*made);
        // Each transfer gets its own handle with the session's settings, made when its turn
        // comes and let go when it is over.
        CURL* copy = curl_easy_duphandle(impl_->handle.get());
        if (copy == nullptr) return std::unexpected(TransportFailure{"out of memory"});
        auto transfer = std::make_unique<Transfer>(copy, request);
        transfer->owned.reset(copy);
        Result<void> prepared = transfer->prepare(request);
        if (prepared) {
          // Waits for the connection to take it as one more stream rather than opening
          // another. Requests go together only after an answer over HTTP/2, whose connection
          // usually is still open and known to carry streams side by side, so that this
          // changes nothing. It matters when the server closed that connection in between (a
          // limit of requests per connection, an idle timeout): the first transfer then opens
          // a new one, and without this each of the others would open its own connection,
          // with its own TLS handshake, before any is known to take several streams.
          prepared = setOption(copy, CURLOPT_PIPEWAIT, 1L);
        }
        if (!prepared) return std::unexpected(TransportFailure{prepared.error().text});
        return transfer;
      },
      [&](size_t index, std::optional<Exchange> answer) {
        requests.erase(index);
        budget.finished(index, answer && *answer ? (*answer)->body.size() : 0);
        waiting[index] = Over{std::move(answer), Clock::now()};
        // Hands on every answer whose turn has come; each goes once it is taken.
        for (auto first = waiting.begin(); first != waiting.end() && first->first == handedOn;
             first = waiting.begin()) {
          Over over = std::move(first->second);
          waiting.erase(first);
          budget.released(handedOn);
          if (!take(handedOn++, TogetherAnswer{std::move(over.exchange), Clock::now() - over.when}))
            return false;
        }
        return true;
      },
      &budget, window);
}

}  // namespace envhatch::net
