/*
 * Collects the counters for /metrics and renders them as Prometheus text. Each thread counts
 * requests into its own shard under that shard's own mutex, and finds the shard through a
 * thread-local cache checked against the object's id. A scrape adds up all shards under
 * `shardsMutex_`, writes the atomic counters under `mutex_`, then runs the added sources on a copy
 * taken outside any lock.
 */
#include "http/metrics.h"

#include "log/logger.h"

namespace netcheck::server {
namespace {

// A label value with \, " and line feeds escaped.
std::string labelValue(std::string_view text) {
  // For example, a"b becomes a\"b, and a line feed becomes the two characters \n.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// This starts at 1 so that a thread's initial `cachedFor` of 0 never matches any object.
std::atomic<std::uint64_t> nextMetricsId{1};

}  // namespace

Metrics::Metrics() : id_(nextMetricsId.fetch_add(1, std::memory_order_relaxed)) {}

Metrics::RequestShard& Metrics::shardOfThisThread() {
  // The shard this thread used last, for the object it belongs to.
  thread_local std::uint64_t cachedFor = 0;
  thread_local RequestShard* cached = nullptr;
  // This fast path takes no lock. The pointer stays valid because the map holds each shard through
  // a unique_ptr, which a rehash moves without moving the shard.
  if (cachedFor == id_) return *cached;
  std::lock_guard lock(shardsMutex_);
  auto& shard = shards_[std::this_thread::get_id()];
  if (!shard) shard = std::make_unique<RequestShard>();
  cachedFor = id_;
  cached = shard.get();
  return *shard;
}

void Metrics::countRequest(std::string_view route, int status) {
  RequestShard& shard = shardOfThisThread();
  std::lock_guard lock(shard.mutex);
  // The transparent comparator lets the lookup use a string_view pair, so only a new route and
  // status pair allocates a string.
  auto found = shard.counts.find(std::pair<std::string_view, int>(route, status));
  if (found == shard.counts.end()) {
    found = shard.counts.emplace(std::pair<std::string, int>(route, status), 0).first;
  }
  ++found->second;
}

Metrics::RequestCounts Metrics::requestCounts() const {
  RequestCounts total;
  // Locks are always taken `shardsMutex_` first, then a shard's mutex. `countRequest` takes its
  // shard's mutex only after `shardOfThisThread` has released `shardsMutex_`, so the two orders
  // never cross.
  std::lock_guard lock(shardsMutex_);
  for (const auto& [thread, shard] : shards_) {
    std::lock_guard shardLock(shard->mutex);
    // The same route and status counted by several threads add into one total.
    for (const auto& [key, count] : shard->counts) total[key] += count;
  }
  return total;
}

void Metrics::addSource(std::function<std::string()> source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

std::string Metrics::prometheusText() const {
  std::string out = counterText();
  std::vector<std::function<std::string()>> sources;
  {
    std::lock_guard lock(mutex_);
    // Copying under the lock lets `addSource` run while the sources are called.
    sources = sources_;
  }
  // Outside the lock: a source may take a while (the store), and requests
  // keep being counted meanwhile.
  for (const auto& source : sources) out += source();
  return out;
}

std::string Metrics::counterText() const {
  // The counts are taken before `mutex_` is locked, so `shardsMutex_` and `mutex_` are never held
  // together.
  RequestCounts requests = requestCounts();
  std::lock_guard lock(mutex_);
  std::string out;
  out += "# HELP netcheck_notification_attempts_total Deliveries of notifications tried, by "
         "result.\n";
  out += "# TYPE netcheck_notification_attempts_total counter\n";
  out += "netcheck_notification_attempts_total{result=\"delivered\"} " +
         std::to_string(deliveredAttempts_.load()) + "\n";
  out += "netcheck_notification_attempts_total{result=\"failed\"} " +
         std::to_string(failedAttempts_.load()) + "\n";
  out += "# HELP netcheck_http_requests_total Requests answered, by path and status.\n";
  out += "# TYPE netcheck_http_requests_total counter\n";
  for (const auto& [key, count] : requests) {
    out += "netcheck_http_requests_total{path=\"" + labelValue(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  out += "# HELP netcheck_open_connections Client connections open now.\n";
  out += "# TYPE netcheck_open_connections gauge\n";
  out += "netcheck_open_connections " + std::to_string(openConnections_.load()) + "\n";
  out +=
      "# HELP netcheck_refused_connections_total Connections closed at once because the "
      "connection limit was reached.\n";
  out += "# TYPE netcheck_refused_connections_total counter\n";
  out += "netcheck_refused_connections_total " + std::to_string(refusedConnections_.load()) + "\n";
  out += "# HELP netcheck_login_queue_depth Password checks waiting for the login pool.\n";
  out += "# TYPE netcheck_login_queue_depth gauge\n";
  out += "netcheck_login_queue_depth " + std::to_string(loginQueueDepth_.load()) + "\n";
  out += "# HELP netcheck_login_queue_capacity Password checks the login pool lets wait.\n";
  out += "# TYPE netcheck_login_queue_capacity gauge\n";
  out += "netcheck_login_queue_capacity " + std::to_string(loginQueueCapacity_.load()) + "\n";
  out += "# HELP netcheck_log_lines_dropped_total Log lines dropped because the log's buffer was full.\n";
  out += "# TYPE netcheck_log_lines_dropped_total counter\n";
  out += "netcheck_log_lines_dropped_total " + std::to_string(processLogger().dropped()) + "\n";
  return out;
}

}  // namespace netcheck::server
