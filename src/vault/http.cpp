#include "vault/http.h"

#include <curl/curl.h>

#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "support/text.h"
#include "vault/tls.h"

namespace envhatch::vault {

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
  if (settings.trustAnchors) {
    // Only these certificates are trusted: the built-in bundle and directory are dropped.
    for (Result<void> step : {
             setBlob(handle, CURLOPT_CAINFO_BLOB, *settings.trustAnchors),
             setOption(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr)),
             setOption(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr)),
             setBlob(handle, CURLOPT_PROXY_CAINFO_BLOB, *settings.trustAnchors),
             setOption(handle, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)),
             setOption(handle, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)),
         }) {
      if (!step) return step;
    }
  } else {
    // The system's store, named here because a libcurl may have none built in (the release
    // build's has none, as the store's place differs between distributions). A part that is
    // missing is dropped rather than left to a built-in path that names it.
    SystemTrustStore system = systemTrustStore();
    for (auto [option, path] :
         {std::pair{CURLOPT_CAINFO, system.bundle}, std::pair{CURLOPT_PROXY_CAINFO, system.bundle},
          std::pair{CURLOPT_CAPATH, system.directory},
          std::pair{CURLOPT_PROXY_CAPATH, system.directory}}) {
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

}  // namespace

Result<> initHttp() {
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return fail(std::string("cannot start the HTTP layer: ") + curl_easy_strerror(code));
  }
  return {};
}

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
  return std::move(response);
}

}  // namespace

struct HttpSession::Impl {
  std::unique_ptr<CURL, CurlCleanup> handle;  // one request at a time goes through this one
  HeaderList connectTo;  // of the last request through `handle`, whose connection may stay
  // Holds the open connections between requests; declared after `handle`, so that it is
  // cleaned up first.
  std::unique_ptr<CURLM, MultiCleanup> multi;

  // Makes transfer `index` when its turn comes, or gives the failure that kept it from being
  // made.
  using Begin = std::function<std::expected<std::unique_ptr<Transfer>, TransportFailure>(size_t)>;
  // Takes the answer of transfer `index`, once it is over.
  using End = std::function<void(size_t, Exchange)>;

  // Runs `count` transfers until all are over, at most kConcurrentTransfers at once (so that
  // only as many handles and buffers exist), giving up on each whose TLS handshake outlasts
  // kHandshakeLimit.
  void perform(size_t count, const Begin& begin, const End& end);
};

// How long a wait for the requests sent together lasts at most, in milliseconds.
constexpr int kTogetherWait = 5;

void HttpSession::Impl::perform(size_t count, const Begin& begin, const End& end) {
  std::vector<std::pair<size_t, std::unique_ptr<Transfer>>> active;
  size_t next = 0;  // the first transfer not yet begun
  auto finish = [&](size_t slot, CURLcode result) {
    auto [index, transfer] = std::move(active[slot]);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(slot));
    transfer->result = result;
    // Removing the handle keeps a finished connection open for the next request and closes
    // one that was cut off.
    curl_multi_remove_handle(multi.get(), transfer->handle);
    end(index, transfer->finish());
  };
  auto startMore = [&] {
    for (; next < count && active.size() < kConcurrentTransfers; ++next) {
      auto made = begin(next);
      if (!made) {
        end(next, std::unexpected(std::move(made.error())));
        continue;
      }
      std::unique_ptr<Transfer>& transfer = *made;
      curl_easy_setopt(transfer->handle, CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
      if (curl_multi_add_handle(multi.get(), transfer->handle) != CURLM_OK) {
        transfer->result = CURLE_OUT_OF_MEMORY;
        end(next, transfer->finish());
        continue;
      }
      active.emplace_back(next, std::move(transfer));
    }
  };
  startMore();
  bool healthy = true;
  while (!active.empty()) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      healthy = false;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (size_t slot = 0; slot < active.size(); ++slot) {
        if (active[slot].second->handle == message->easy_handle) {
          finish(slot, message->data.result);
          break;
        }
      }
    }
    for (size_t slot = 0; slot < active.size();) {
      Transfer& transfer = *active[slot].second;
      if (!transfer.watch.expired()) {
        ++slot;
        continue;
      }
      transfer.handshakeExpired = true;
      finish(slot, CURLE_OPERATION_TIMEDOUT);
    }
    startMore();
    if (active.empty()) break;
    // Wakes up at least once a second to look at the handshakes; with several transfers
    // under way every few milliseconds, as libcurl may hold frames of one stream back until it
    // runs again, with nothing on the socket to wake it.
    int wait = count > 1 ? kTogetherWait : 1000;
    if (curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr) != CURLM_OK) {
      healthy = false;
      break;
    }
  }
  if (!healthy) {
    while (!active.empty()) finish(active.size() - 1, CURLE_OUT_OF_MEMORY);
    for (; next < count; ++next) end(next, std::unexpected(TransportFailure{"out of memory"}));
  }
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
      [&](size_t, Exchange answer) { exchange = std::move(answer); });
  return exchange;
}

std::vector<Exchange> HttpSession::sendTogether(const std::vector<HttpRequest>& requests) {
  std::vector<Exchange> exchanges(requests.size());
  impl_->perform(
      requests.size(),
      [&](size_t index) -> std::expected<std::unique_ptr<Transfer>, TransportFailure> {
        // Each transfer gets its own handle with the session's settings, made when its turn
        // comes and let go when it is over.
        CURL* copy = curl_easy_duphandle(impl_->handle.get());
        if (copy == nullptr) return std::unexpected(TransportFailure{"out of memory"});
        auto transfer = std::make_unique<Transfer>(copy, requests[index]);
        transfer->owned.reset(copy);
        Result<void> prepared = transfer->prepare(requests[index]);
        if (prepared) {
          // Waits for the open connection to take it as one more stream rather than opening
          // another.
          prepared = setOption(copy, CURLOPT_PIPEWAIT, 1L);
        }
        if (!prepared) return std::unexpected(TransportFailure{prepared.error().text});
        return transfer;
      },
      [&](size_t index, Exchange answer) { exchanges[index] = std::move(answer); });
  return exchanges;
}

}  // namespace envhatch::vault
