/*
 * Runs the HTTP listeners. listen binds acceptors on the main io_context. start then begins
 * accepting on those acceptors, hands each new connection to io contexts in turn with one thread
 * per context, and creates the blocking pool that runBlocking posts to. Core holds the shared
 * state: the session set and per-address connection counts under sessionsMutex, the warned-peer
 * set under warnedMutex, and the stopping flag. Shutdown goes in order: beginShutdown stops
 * accepting and closes idle sessions, waitUntilClosed waits for the session set to empty, and stop
 * joins the pool and the io threads.
 */
#include "http/http_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server_core.h"
#include "log/logger.h"
#include "rules/forwarded_for.h"

namespace netcheck::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptBackoff(100);

IPAddress addressOf(const net::ip::address& address) {
  if (address.is_v4()) return IPAddress::v4(address.to_v4().to_bytes());
  return IPAddress::v6(address.to_v6().to_bytes());
}

// An IPv4 address is held in the first four bytes of IPAddress::bytes.
net::ip::address asioAddress(const IPAddress& address) {
  if (!address.isV6) {
    return net::ip::address_v4(
        {address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  return net::ip::address_v6(address.bytes);
}

void acceptNext(HttpServer::Core& core, tcp::acceptor& acceptor);

void onAccepted(HttpServer::Core& core, tcp::acceptor& acceptor, boost::system::error_code ec,
                SessionSocket socket) {
  // operation_aborted comes from beginShutdown closing the acceptor. Returning without another
  // accept ends this acceptor's loop.
  if (ec == net::error::operation_aborted || core.stopping) return;
  if (ec) {
    // Out of descriptors or memory: try again shortly instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(core.io, kAcceptBackoff);
    timer->async_wait([&core, &acceptor, timer](boost::system::error_code) {
      if (!core.stopping) acceptNext(core, acceptor);
    });
    return;
  }
  // The next accept is queued before this connection is handled, so a refused or slow peer does
  // not hold up accepting.
  acceptNext(core, acceptor);
  boost::system::error_code endpointError;
  tcp::endpoint remote = socket.remote_endpoint(endpointError);
  // The peer is already gone. The socket is simply dropped, and no count was taken.
  if (endpointError) return;
  IPAddress peer = addressOf(remote.address());
  if (!core.admitConnection(peer)) {
    core.metrics.connectionRefused();
    return;  // the socket closes here
  }
  socket.set_option(tcp::no_delay(true), endpointError);
  startSession(core, std::move(socket), peer);
}

void acceptNext(HttpServer::Core& core, tcp::acceptor& acceptor) {
  acceptor.async_accept(core.nextSessionContext(),
                        [&core, &acceptor](boost::system::error_code ec, SessionSocket socket) {
                          onAccepted(core, acceptor, ec, std::move(socket));
                        });
}

// IPv4 by the address, IPv6 by its /64: one site's addresses count as one.
std::string addressKey(const IPAddress& address) {
  auto v4 = ipv4Form(address);
  if (v4) return std::string(reinterpret_cast<const char*>(v4->data()), v4->size());
  // The first 8 bytes are the /64 prefix. The "/64" suffix keeps such a key distinct from a 4-byte
  // IPv4 key.
  return std::string(reinterpret_cast<const char*>(address.bytes.data()), 8) + "/64";
}

// How many peers get their own warning about X-Forwarded-For.
constexpr std::size_t kMaxWarnedForwarders = 1000;

}  // namespace

net::io_context& HttpServer::Core::nextSessionContext() {
  // Connections go round-robin over io and moreIo. With two extra contexts, turns 0, 1, 2 give io,
  // moreIo[0], moreIo[1], and then the cycle repeats. Relaxed ordering suffices because only the
  // spread depends on it.
  std::size_t turn = sessionsStarted.fetch_add(1, std::memory_order_relaxed) % (1 + moreIo.size());
  return turn == 0 ? io : *moreIo[turn - 1];
}

bool BodyBudget::take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // The test avoids overflow by comparing used against limit_ - bytes instead of adding. With
    // limit 100 and used 60, taking 50 fails because 60 > 50. A failed compare-exchange reloads
    // used and the loop tests again.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool HttpServer::Core::admitConnection(const IPAddress& peer) {
  // Peers listed as trusted proxies count only against maxConnections, not against any per-address
  // limit.
  bool counted = !isTrustedProxy(peer, settings.trustedProxies);
  std::lock_guard lock(sessionsMutex);
  if (sessions.size() >= settings.limits.maxConnections) return false;
  if (!counted) return true;
  std::string key = addressKey(peer);
  auto found = connectionsByAddress.find(key);
  std::size_t open = found == connectionsByAddress.end() ? 0 : found->second;
  if (open >= settings.limits.maxConnectionsPerAddress) return false;
  // Each counted admission must be matched by one releaseConnection for the same peer, or the
  // address stays charged.
  ++connectionsByAddress[key];
  return true;
}

void HttpServer::Core::releaseConnection(const IPAddress& peer) {
  if (isTrustedProxy(peer, settings.trustedProxies)) return;
  std::lock_guard lock(sessionsMutex);
  auto found = connectionsByAddress.find(addressKey(peer));
  if (found == connectionsByAddress.end()) return;
  // An entry is erased when it reaches zero, so the map holds only addresses that have open
  // connections.
  if (--found->second == 0) connectionsByAddress.erase(found);
}

void HttpServer::Core::warnUntrustedForwarder(const IPAddress& peer) {
  std::string text = ipText(peer);
  {
    std::lock_guard lock(warnedMutex);
    // At most 1000 distinct peers are remembered. Each is warned once, and after the cap no new
    // peer is warned. The log call happens outside the lock.
    if (warnedForwarders.size() >= kMaxWarnedForwarders) return;
    if (!warnedForwarders.insert(text).second) return;
  }
  logEvent("untrusted_forwarded_for",
           {{"peer", text},
            {"warning", "X-Forwarded-For from a peer outside --trusted-proxy is ignored"}});
}

void HttpServer::Core::addSession(SessionBase* session) {
  std::lock_guard lock(sessionsMutex);
  sessions.insert(session);
}

void HttpServer::Core::removeSession(SessionBase* session) {
  std::lock_guard lock(sessionsMutex);
  sessions.erase(session);
  // Wakes waitUntilClosed so it can re-check whether the session set is empty.
  sessionsChanged.notify_all();
}

HttpServer::HttpServer(Router router, Metrics& metrics, ServerSettings settings)
    : core_(std::make_unique<Core>(std::move(router), metrics, std::move(settings))) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::listen(const IPAddress& address, std::uint16_t port, std::string& why) {
  tcp::endpoint endpoint(asioAddress(address), port);
  tcp::acceptor acceptor(core_->io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // reuse_address lets a restarted server bind the port while old connections are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // An IPv6 listener takes IPv6 only, so "[::]:P" and "0.0.0.0:P" can both be given.
  if (!ec && address.isV6) acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(SOMAXCONN, ec);
  if (ec) {
    why = ec.message();
    return 0;
  }
  // Port 0 asks the kernel to pick one, so the bound port is read back. A return of 0 means
  // failure, and why then holds the reason.
  std::uint16_t bound = acceptor.local_endpoint(ec).port();
  core_->acceptors.push_back(std::move(acceptor));
  return bound;
}

void HttpServer::start(int ioThreads, int blockingThreads) {
  // The blocking pool gets at least one thread, even when 0 or a negative count is given.
  core_->blocking.emplace(static_cast<std::size_t>(std::max(1, blockingThreads)));
  for (int i = 1; i < ioThreads; ++i) {
    // The hint of 1 tells each extra context that it runs on a single thread.
    core_->moreIo.push_back(std::make_unique<net::io_context>(1));
  }
  for (auto& acceptor : core_->acceptors) acceptNext(*core_, acceptor);
  auto run = [](net::io_context& context) {
    // The work guard keeps run from returning while there is no work, until the context is
    // stopped.
    auto guard = net::make_work_guard(context);
    context.run();
  };
  core_->ioThreads.emplace_back(run, std::ref(core_->io));
  for (auto& context : core_->moreIo) core_->ioThreads.emplace_back(run, std::ref(*context));
}

void HttpServer::runBlocking(std::function<void()> work) {
  net::post(*core_->blocking, std::move(work));
}

void HttpServer::beginShutdown() {
  // exchange makes every call after the first do nothing.
  if (core_->stopping.exchange(true)) return;
  // Closing is posted to the io thread, where the acceptors' handlers run.
  net::post(core_->io, [core = core_.get()] {
    for (auto& acceptor : core->acceptors) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  });
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard lock(core_->sessionsMutex);
    for (SessionBase* session : core_->sessions) {
      // Only sessions still owned by a shared_ptr are kept. closeIfIdle is called after the lock
      // is released, since removeSession takes the same mutex.
      if (auto alive = session->weak_from_this().lock()) open.push_back(std::move(alive));
    }
  }
  for (auto& session : open) session->closeIfIdle();
}

bool HttpServer::waitUntilClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(core_->sessionsMutex);
  // Returns true once the set is empty, or false if limit passes first.
  return core_->sessionsChanged.wait_for(lock, limit, [&] { return core_->sessions.empty(); });
}

void HttpServer::stop() {
  if (!core_) return;
  core_->stopping = true;
  // Joining the pool waits for posted blocking work to finish before the io contexts stop.
  if (core_->blocking) core_->blocking->join();
  core_->io.stop();
  for (auto& context : core_->moreIo) context->stop();
  for (auto& thread : core_->ioThreads) {
    if (thread.joinable()) thread.join();
  }
  // Clearing the threads makes a later stop, such as the one in the destructor, find nothing to
  // join.
  core_->ioThreads.clear();
}

std::size_t HttpServer::openConnections() const {
  std::lock_guard lock(core_->sessionsMutex);
  return core_->sessions.size();
}

}  // namespace netcheck::server
