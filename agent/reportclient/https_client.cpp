#include "reportclient/https_client.h"

#include <curl/curl.h>
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "reportclient/failure_text.h"
#include "reportclient/proxy_settings.h"
#include "reportclient/redirect_policy.h"
#include "reportclient/trust_anchor_merge.h"

namespace netcheck {
namespace {

using Clock = std::chrono::steady_clock;

// The name lookup and the TCP connect get one limit, the TLS handshake that
// follows another; libcurl's own connect limit would cover both together, so
// it is only a backstop set past their sum.
constexpr std::chrono::seconds kDefaultConnectLimit{30};
constexpr std::chrono::seconds kDefaultHandshakeLimit{10};
constexpr std::chrono::seconds kBackstopMargin{5};
constexpr std::chrono::seconds kDefaultReplyStallLimit{60};
constexpr long kIdleConnectionSeconds = 90;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one request (one hop of a redirect chain) left behind.
struct Hop {
  // Set up before the transfer.
  std::size_t bodyCap = 0;
  bool skipBodyOf200 = false;
  // Filled by the callbacks.
  bool headersDone = false;  // a final (non-1xx) header block ended
  int status = 0;
  std::string body;
  bool bodyOverCap = false;
  std::vector<curl_socket_t> newSockets;  // sockets opened for this hop
  Clock::time_point start;
  std::optional<Clock::time_point> handshakeStart;
  bool connectionReady = false;  // TLS done (or a pooled connection taken)
  Clock::time_point lastActivity;
  curl_off_t lastUploaded = 0;
  std::string guardFailure;  // set when a time guard of ours ended the transfer
  // Filled after the transfer.
  CURLcode result = CURLE_OK;
  std::string redirectURL;
};

// The whole file, or nothing when it cannot be read.
std::string readWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool hasPeer(curl_socket_t socket) {
  sockaddr_storage peer{};
#if defined(_WIN32)
  int length = sizeof peer;
#else
  socklen_t length = sizeof peer;
#endif
  return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// A program this one starts (route.exe) must not inherit the connection.
void keepFromChildren(curl_socket_t socket) {
#if defined(_WIN32)
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
#else
  fcntl(socket, F_SETFD, FD_CLOEXEC);  // rather than SOCK_CLOEXEC, which macOS lacks
#endif
}

int closeSocket(curl_socket_t socket) {
#if defined(_WIN32)
  return closesocket(socket);
#else
  return ::close(socket);
#endif
}

}  // namespace

struct HttpsClient::Impl {
  CURL* easy = nullptr;
  std::string caFile;
  SystemRootsReader systemRoots = nullptr;
  ProxySettings proxy;
  std::string userAgent;
  std::chrono::milliseconds replyStallLimit = kDefaultReplyStallLimit;
  std::chrono::milliseconds connectLimit = kDefaultConnectLimit;
  std::chrono::milliseconds handshakeLimit = kDefaultHandshakeLimit;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Hop hop;

  void configure();
  void setConnectBackstop();
  void useSystemTrustStore();
  void useHashedTrustStore();
  bool useSystemTrustSettings();
  Hop perform(const std::string& method, const std::string& url, const std::string& body,
              const std::string& contentType, long timeoutMs, const HttpsRequest& request);
  std::string failureOf(const Hop& finished) const;

  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t socket);
  static int onConnectionReady(void* self, char*, char*, int, int);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
};

size_t HttpsClient::Impl::onBody(char* data, size_t size, size_t count, void* self) {
  Hop& hop = static_cast<Impl*>(self)->hop;
  size_t length = size * count;
  hop.lastActivity = Clock::now();
  size_t room = hop.bodyCap - hop.body.size();
  if (length > room) {
    hop.body.append(data, room);
    hop.bodyOverCap = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  hop.body.append(data, length);
  return length;
}

size_t HttpsClient::Impl::onHeader(char* data, size_t size, size_t count, void* self) {
  Impl& impl = *static_cast<Impl*>(self);
  Hop& hop = impl.hop;
  size_t length = size * count;
  hop.lastActivity = Clock::now();
  std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") {
    return length;
  }
  long status = 0;
  curl_easy_getinfo(impl.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    return length;  // an informational reply; the final one follows
  }
  hop.headersDone = true;
  hop.status = static_cast<int>(status);
  if (hop.skipBodyOf200 && status == 200) {
    return 0;  // the reply is complete enough; its body is not wanted
  }
  return length;
}

curl_socket_t HttpsClient::Impl::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) {
    return CURL_SOCKET_BAD;
  }
  keepFromChildren(socket);
  // A new socket means a new connection, not yet through its handshake.
  Hop& hop = static_cast<Impl*>(self)->hop;
  hop.newSockets.push_back(socket);
  hop.connectionReady = false;
  hop.handshakeStart.reset();
  return socket;
}

int HttpsClient::Impl::onCloseSocket(void* self, curl_socket_t socket) {
  std::vector<curl_socket_t>& sockets = static_cast<Impl*>(self)->hop.newSockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return closeSocket(socket);
}

int HttpsClient::Impl::onConnectionReady(void* self, char*, char*, int, int) {
  Hop& hop = static_cast<Impl*>(self)->hop;
  hop.connectionReady = true;
  hop.lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl has no TLS handshake limit of its own: the connect clock runs from
// the start of the request until a socket of it has a peer, the handshake
// clock from then until the connection is ready. After that, a request that
// receives nothing for the stall limit is given up.
int HttpsClient::Impl::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                                  curl_off_t uploaded) {
  Impl& impl = *static_cast<Impl*>(self);
  Hop& hop = impl.hop;
  Clock::time_point now = Clock::now();
  if (!hop.connectionReady) {
    if (!hop.handshakeStart && std::any_of(hop.newSockets.begin(), hop.newSockets.end(), hasPeer)) {
      hop.handshakeStart = now;
    }
    if (!hop.handshakeStart && now - hop.start > impl.connectLimit) {
      hop.guardFailure = connectTimeoutCause(impl.connectLimit);
      return 1;
    }
    if (hop.handshakeStart && now - *hop.handshakeStart > impl.handshakeLimit) {
      hop.guardFailure = handshakeTimeoutCause();
      return 1;
    }
    return 0;
  }
  if (uploaded != hop.lastUploaded) {
    hop.lastUploaded = uploaded;
    hop.lastActivity = now;
  }
  if (now - hop.lastActivity > impl.replyStallLimit) {
    hop.guardFailure = replyStallCause(impl.replyStallLimit);
    return 1;
  }
  return 0;
}

// Where the system keeps its trust store as a hashed directory (Debian's
// /etc/ssl/certs), only that is used: OpenSSL then reads the one issuer a
// chain needs instead of parsing the whole bundle file at every start.
void HttpsClient::Impl::useHashedTrustStore() {
  char* defaultPath = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &defaultPath) != CURLE_OK) return;
  if (defaultPath == nullptr || *defaultPath == '\0') return;
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
}

// Where the system's trust settings make roots of certificates beyond the CA file libcurl reads
// (macOS: the Keychain's), the file's certificates and those go to libcurl as one PEM blob.
// Nothing is said when they cannot be read: the file alone serves, as it did before.
bool HttpsClient::Impl::useSystemTrustSettings() {
  std::optional<std::vector<std::string>> roots = systemRoots();
  if (!roots || roots->empty()) return false;
  std::string bundle;
  char* bundleFile = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundleFile) == CURLE_OK && bundleFile != nullptr) {
    bundle = readWholeFile(bundleFile);
  }
  std::string anchors = mergeTrustAnchors(bundle, *roots);
  curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}

// Windows: the certificate store's roots, as Windows itself trusts them
// (those a school's group policy adds among them). Elsewhere: the CA file
// or directory, with the macOS Keychain's roots where there are any.
void HttpsClient::Impl::useSystemTrustStore() {
#if defined(_WIN32)
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  if (!useSystemTrustSettings()) useHashedTrustStore();
#endif
}

void HttpsClient::Impl::setConnectBackstop() {
  auto backstop = connectLimit + handshakeLimit + kBackstopMargin;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
}

void HttpsClient::Impl::configure() {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
  setConnectBackstop();
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else {
    useSystemTrustStore();
  }
  // Set even when empty so libcurl reads no proxy variable itself ("" = direct).
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::onConnectionReady);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

Hop HttpsClient::Impl::perform(const std::string& method, const std::string& url,
                               const std::string& body, const std::string& contentType,
                               long timeoutMs, const HttpsRequest& request) {
  hop = Hop{};
  hop.bodyCap = request.bodyCap;
  hop.skipBodyOf200 = request.skipBodyOf200;
  hop.start = Clock::now();
  hop.lastActivity = hop.start;
  errorBuffer[0] = '\0';

  // Only the headers the exchanges name: libcurl's Accept and Expect are removed.
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (method == "POST") {
    std::string contentTypeLine = "Content-Type:";
    if (!contentType.empty()) {
      contentTypeLine += " " + contentType;
    }
    headers = curl_slist_append(headers, contentTypeLine.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);

  hop.result = curl_easy_perform(easy);

  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  char* redirect = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
      redirect != nullptr) {
    hop.redirectURL = redirect;
  }
  return std::move(hop);
}

std::string HttpsClient::Impl::failureOf(const Hop& finished) const {
  if (!finished.guardFailure.empty()) {
    return finished.guardFailure;
  }
  if (errorBuffer[0] != '\0') {
    std::string cause(errorBuffer);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) {
      cause.pop_back();
    }
    return cause;
  }
  return curl_easy_strerror(finished.result);
}

HttpsClient::HttpsClient(std::string caFile, SystemRootsReader systemRoots)
    : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->caFile = std::move(caFile);
  impl_->systemRoots = systemRoots;
  impl_->proxy = proxySettingsFromEnvironment();
  impl_->userAgent = "netcheck/" + std::string(kVersion);
  impl_->easy = curl_easy_init();
  if (impl_->easy != nullptr) {
    impl_->configure();
  }
}

HttpsClient::~HttpsClient() {
  if (impl_->easy != nullptr) {
    curl_easy_cleanup(impl_->easy);
  }
}

void HttpsClient::setReplyStallLimit(std::chrono::milliseconds limit) {
  impl_->replyStallLimit = limit;
}

void HttpsClient::setConnectLimits(std::chrono::milliseconds connect,
                                   std::chrono::milliseconds handshake) {
  impl_->connectLimit = connect;
  impl_->handshakeLimit = handshake;
  if (impl_->easy != nullptr) impl_->setConnectBackstop();
}

HttpsReply HttpsClient::send(const HttpsRequest& request) {
  HttpsReply reply;
  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  std::string contentType = request.contentType;
  std::optional<Clock::time_point> deadline;
  if (request.overallLimit) {
    deadline = Clock::now() + *request.overallLimit;
  }
  if (impl_->easy == nullptr) {
    reply.lastURL = url;
    reply.failure = curl_easy_strerror(CURLE_FAILED_INIT);
    return reply;
  }

  for (int redirects = 0;;) {
    long timeoutMs = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
    }
    reply.lastURL = url;
    Hop hop = impl_->perform(method, url, body, contentType, timeoutMs, request);
    if (!hop.headersDone) {
      reply.failure = impl_->failureOf(hop);
      return reply;
    }
    RedirectKind kind = redirectKindFor(hop.status);
    if (kind == RedirectKind::kFinal || hop.redirectURL.empty()) {
      reply.received = true;
      reply.status = hop.status;
      reply.body = std::move(hop.body);
      reply.bodyOverCap = hop.bodyOverCap;
      return reply;
    }
    ++redirects;
    if (redirects >= kRedirectLimit) {
      reply.failure = redirectLimitCause();
      return reply;
    }
    // The record must never travel in clear text.
    if (!isHttpsURL(hop.redirectURL)) {
      reply.failure = insecureRedirectCause(hop.redirectURL);
      return reply;
    }
    url = hop.redirectURL;
    if (kind == RedirectKind::kAsGet) {
      method = "GET";
      body.clear();
      contentType.clear();
    }
  }
}

}  // namespace netcheck
