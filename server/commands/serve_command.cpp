// netcheck-server serve: reads the options, opens the store and the
// carrier table, listens, and runs until SIGTERM or SIGINT. SIGHUP reloads
// the certificate and key, and the downloads folder's manifest.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "admin/admin_handler.h"
#include "admin/view_context.h"
#include "api/api_handlers.h"
#include "api/refusals.h"
#include "api/store_gauges.h"
#include "commands/commands.h"
#include "commands/notify_options.h"
#include "commands/options.h"
#include "downloads/download_catalog.h"
#include "downloads/download_handler.h"
#include "http/http_server.h"
#include "log/logger.h"
#include "notify/notification_sender.h"
#include "rules/carrier_table.h"
#include "rules/resolver_table.h"
#include "rules/ip_prefix.h"
#include "rules/nameserver_label.h"
#include "rules/school_state.h"
#include "rules/whole_number.h"
#include "store/record_store.h"
#include "view/local_time.h"

namespace netcheck::server {
namespace {

constexpr const char* kCommand = "serve";

// Printed for serve --help through serveHelp, which inserts the notification options just before
// the Limits paragraph.
constexpr const char* kServeHelp =
    "usage: netcheck-server serve [options]\n"
    "\n"
    "Runs the report server until SIGTERM or SIGINT; SIGHUP reloads the certificate and key\n"
    "and the downloads folder's manifest.\n"
    "\n"
    "  --listen HOST:PORT       address to listen on, repeatable; [::1]:8443 for IPv6\n"
    "                           (default 127.0.0.1:8443; port 0 picks a free port)\n"
    "  --tls-cert FILE          certificate chain (PEM)\n"
    "  --tls-key FILE           private key (PEM)\n"
    "  --plain-http             no TLS: only behind a TLS proxy on the same host\n"
    "  --database URL           sqlite:PATH or postgresql://... (default "
    "sqlite:netcheck-records.db)\n"
    "  --carriers FILE          carrier prefix table, PREFIX,CARRIER lines\n"
    "  --trusted-proxy CIDR     peers whose X-Forwarded-For is believed, repeatable\n"
    "  --max-record-bytes N     largest request body (default 1048576)\n"
    "  --max-body-memory BYTES  request bodies held in memory at once, all clients\n"
    "                           (default 268435456); a body beyond it gets 503\n"
    "  --max-connections-per-address N\n"
    "                           open connections per client address, an IPv6 client by\n"
    "                           its /64; trusted proxies are not counted (default 1000)\n"
    "  --submit-rate N          submissions per minute per client address (default 600, 0: off)\n"
    "  --retain-days N          delete records older than N days, hourly (default 0: keep all)\n"
    "  --threads N              I/O threads (default: the number of cores)\n"
    "  --login-threads N        threads checking admin passwords (default 2)\n"
    "  --writer-batch N         records the store's writer commits at most at once (default 500)\n"
    "  --rate-table-size N      clients the submission rate limiter keeps (default 100000)\n"
    "  --login-table-size N     clients the login throttle keeps (default 10000)\n"
    "  --time-zone NAME         IANA time zone of the admin pages (default Asia/Shanghai)\n"
    "  --recent-days N          days of a school's recent window (default 30)\n"
    "  --resolvers FILE         public resolvers by address, ADDR,NAME lines\n"
    "  --downloads DIR          offer the packages scripts/release.sh made in DIR at /download/\n"
    "\n"
    "Limits: request headers within 10 s, a body within 30 s of its headers, idle\n"
    "keep-alive connections closed after 90 s, a handler's answer within 60 s, at\n"
    "most 10000 connections.\n";

// Everything the command line decides.
struct ServeOptions {
  // One --listen value: the parsed address and port, plus the option text as typed, which error
  // messages quote. A port of 0 stays 0 here, and the server picks the real port when it binds.
  struct Listen {
    IPAddress address;
    std::uint16_t port = 0;
    std::string text;
  };
  std::vector<Listen> listens;
  std::string tlsCert;
  std::string tlsKey;
  bool plainHttp = false;
  std::string database = "sqlite:netcheck-records.db";
  std::string carriers;
  // Only peers inside these prefixes have their X-Forwarded-For believed; an empty list means
  // none.
  std::vector<IPPrefix> trustedProxies;
  std::size_t maxRecordBytes = 1'048'576;
  std::uint64_t maxBodyMemory = 268'435'456;
  std::size_t maxConnectionsPerAddress = 1'000;
  int submitRate = 600;
  int retainDays = 0;
  // readOptions always overwrites this, with --threads or else the core count.
  int threads = 1;
  int loginThreads = 2;
  // Taken from StoreOptions so the default batch matches the store's own; readOptions passes it to
  // numberOption as the fallback.
  std::size_t writerBatch = StoreOptions{}.maxBatch;
  std::size_t rateTableSize = 100'000;
  std::size_t loginTableSize = 10'000;
  std::string timeZone{kDefaultTimeZone};
  int recentDays = kDefaultRecentDays;
  std::string resolvers;
  std::string downloads;
};

// "127.0.0.1:8443" or "[::1]:8443"; a numeric address only.
std::optional<ServeOptions::Listen> parseListen(const std::string& text, std::string& why) {
  // rfind splits at the last colon, so an IPv6 address keeps its own colons in the host:
  // "[::1]:8443" gives host "[::1]" and port text "8443".
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    why = "--listen " + text + ": expected HOST:PORT";
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  // Brackets are stripped only when both are present. An unbracketed host with a colon, as in
  // "::1:8443", is refused because its port cannot be told from the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    why = "--listen " + text + ": an IPv6 address goes in brackets, [::1]:8443";
    return std::nullopt;
  }
  // parseIP accepts numeric addresses only, so a host name such as localhost is refused here.
  auto address = parseIP(host);
  if (!address) {
    why = "--listen " + text + ": " + host + " is not a numeric IPv4 or IPv6 address";
    return std::nullopt;
  }
  // Port 0 passes this check; HttpServer::listen later reports the port it actually bound.
  auto port = parseNumber(text.substr(colon + 1), 0, 65535);
  if (!port) {
    why = "--listen " + text + ": the port must be a number from 0 to 65535";
    return std::nullopt;
  }
  return ServeOptions::Listen{*address, static_cast<std::uint16_t>(*port), text};
}

// Reads one numeric option. It returns the fallback when the option is absent and the value when
// it lies in [min, max]; otherwise it returns nullopt with why set. Several calls share one why,
// so when more than one fails, the message kept is the last failing option's.
std::optional<long long> numberOption(const ParsedOptions& parsed, const std::string& name,
                                      long long fallback, long long min, long long max,
                                      std::string& why) {
  if (!parsed.has(name)) return fallback;
  std::string text = parsed.value(name);
  auto number = parseNumber(text, min, max);
  if (!number) {
    why = "--" + name + " " + text + ": expected a whole number from " + std::to_string(min) +
          " to " + std::to_string(max);
  }
  return number;
}

// Turns the parsed command line into ServeOptions and stops at the first listen, TLS or proxy
// error, with why set. The numeric options are all read before any is checked, and one bad number
// is enough to return nullopt.
std::optional<ServeOptions> readOptions(const ParsedOptions& parsed, std::string& why) {
  ServeOptions options;
  std::vector<std::string> listens = parsed.all("listen");
  // No --listen at all means the single default address; listens that are given replace it rather
  // than add to it.
  if (listens.empty()) listens.push_back("127.0.0.1:8443");
  for (const std::string& text : listens) {
    auto listen = parseListen(text, why);
    if (!listen) return std::nullopt;
    options.listens.push_back(*listen);
  }
  options.plainHttp = parsed.has("plain-http");
  options.tlsCert = parsed.value("tls-cert");
  options.tlsKey = parsed.value("tls-key");
  // TLS files and --plain-http exclude each other. The check uses has(), so even an empty
  // --tls-cert value counts as given.
  if (options.plainHttp && (parsed.has("tls-cert") || parsed.has("tls-key"))) {
    why = "--plain-http serves without TLS: leave out --tls-cert and --tls-key";
    return std::nullopt;
  }
  // Without --plain-http both files must be non-empty; there is no fallback to plain HTTP.
  if (!options.plainHttp && (options.tlsCert.empty() || options.tlsKey.empty())) {
    why = "--tls-cert FILE and --tls-key FILE are required (or --plain-http behind a TLS proxy)";
    return std::nullopt;
  }
  options.database = parsed.value("database", options.database);
  options.carriers = parsed.value("carriers");
  for (const std::string& text : parsed.all("trusted-proxy")) {
    std::string prefixWhy;
    // Any bad prefix stops the whole read; the message quotes the option text and parsePrefix's
    // reason.
    auto prefix = parsePrefix(text, &prefixWhy);
    if (!prefix) {
      why = "--trusted-proxy " + text + ": " + prefixWhy;
      return std::nullopt;
    }
    options.trustedProxies.push_back(*prefix);
  }
  auto maxRecordBytes = numberOption(parsed, "max-record-bytes", 1'048'576, 1, 1LL << 30, why);
  auto submitRate = numberOption(parsed, "submit-rate", 600, 0, 1'000'000, why);
  auto retainDays = numberOption(parsed, "retain-days", 0, 0, 100'000, why);
  // hardware_concurrency returns 0 when the count is unknown, so max makes the fallback at least
  // one thread.
  long long cores = std::max(1u, std::thread::hardware_concurrency());
  auto threads = numberOption(parsed, "threads", cores, 1, 1024, why);
  auto loginThreads = numberOption(parsed, "login-threads", 2, 1, 64, why);
  auto writerBatch = numberOption(parsed, "writer-batch",
                                  static_cast<long long>(options.writerBatch), 1, 10'000, why);
  auto rateTableSize = numberOption(parsed, "rate-table-size", 100'000, 1, 10'000'000, why);
  auto loginTableSize = numberOption(parsed, "login-table-size", 10'000, 1, 10'000'000, why);
  auto maxBodyMemory = numberOption(parsed, "max-body-memory", 268'435'456, 1, 1LL << 40, why);
  auto perAddress =
      numberOption(parsed, "max-connections-per-address", 1'000, 1, 1'000'000, why);
  auto recentDays = numberOption(parsed, "recent-days", kDefaultRecentDays, 1, 3660, why);
  // Each failed numberOption has already written its message into why, so this returns without
  // setting it again.
  if (!maxRecordBytes || !submitRate || !retainDays || !threads || !loginThreads || !writerBatch ||
      !rateTableSize || !loginTableSize || !maxBodyMemory || !perAddress || !recentDays) {
    return std::nullopt;
  }
  // With the defaults, 268435456 is at least 1048576 and passes; --max-record-bytes 2000000 with
  // --max-body-memory 1000000 is refused here.
  if (*maxBodyMemory < *maxRecordBytes) {
    why = "--max-body-memory " + std::to_string(*maxBodyMemory) +
          ": must be at least --max-record-bytes (" + std::to_string(*maxRecordBytes) +
          "), or no record of the largest size could ever be taken";
    return std::nullopt;
  }
  // The casts come only after every range check, so each value fits its field; max-body-memory, up
  // to 2^40, fits uint64_t.
  options.maxBodyMemory = static_cast<std::uint64_t>(*maxBodyMemory);
  options.maxConnectionsPerAddress = static_cast<std::size_t>(*perAddress);
  options.loginThreads = static_cast<int>(*loginThreads);
  options.writerBatch = static_cast<std::size_t>(*writerBatch);
  options.rateTableSize = static_cast<std::size_t>(*rateTableSize);
  options.loginTableSize = static_cast<std::size_t>(*loginTableSize);
  options.timeZone = parsed.value("time-zone", options.timeZone);
  options.recentDays = static_cast<int>(*recentDays);
  options.resolvers = parsed.value("resolvers");
  options.downloads = parsed.value("downloads");
  options.maxRecordBytes = static_cast<std::size_t>(*maxRecordBytes);
  options.submitRate = static_cast<int>(*submitRate);
  options.retainDays = static_cast<int>(*retainDays);
  options.threads = static_cast<int>(*threads);
  return options;
}

// Formats a bound address for logs in the same shape --listen accepts, with IPv6 in brackets: ::1
// and 8443 give "[::1]:8443".
std::string endpointText(const IPAddress& address, std::uint16_t port) {
  std::string host = ipText(address);
  if (address.isV6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// Ten thousand connections need as many descriptors as the hard limit allows.
void raiseDescriptorLimit() {
  // Only the soft limit moves, up to the hard limit. A failing getrlimit returns early, and
  // setrlimit's result is ignored, so either failure leaves the limit as it was without a report.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Plain HTTP is for a TLS proxy on the same host: say so when the command
// line looks otherwise.
void warnAboutPlainHttp(const ServeOptions& options, const std::vector<std::string>& bound) {
  // bound must hold one entry per listen, in the same order, because bound[i] names listens[i];
  // runServe fills it that way.
  if (!options.plainHttp) return;
  for (std::size_t i = 0; i < options.listens.size(); ++i) {
    // Loopback is where a same-host proxy connects, so only other addresses are warned about, with
    // one event each.
    if (isLoopback(options.listens[i].address)) continue;
    logEvent("plain_http_not_loopback",
             {{"address", bound[i]},
              {"warning",
               "--plain-http on an address other hosts reach: clients may send passwords "
               "and records in clear text; listen on 127.0.0.1 behind the TLS proxy"}});
  }
  if (options.trustedProxies.empty()) {
    logEvent("plain_http_without_trusted_proxy",
             {{"warning",
               "--plain-http without --trusted-proxy: every client is taken to be the proxy's "
               "address (one rate bucket and one login lockout for all); give the proxy's "
               "address with --trusted-proxy"}});
  }
}

// Deletes what is older than the retention, on the blocking pool.
void scheduleRetention(HttpServer& server, RecordStore& store, int retainDays) {
  // The task captures the store by reference, so the store must outlive it. The cutoff is taken
  // when the task runs, not when it is queued: with --retain-days 7 it is the current Unix time
  // minus 604800 seconds.
  server.runBlocking([&store, retainDays] {
    std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) -
                          static_cast<std::int64_t>(retainDays) * 86400;
    // A failure is only logged; the next hourly pass tries again.
    try {
      std::int64_t deleted = store.deleteRecordsBefore(cutoff);
      logEvent("retention", {{"deleted", std::to_string(deleted)}});
    } catch (const std::exception& failure) {
      logEvent("retention_failed", {{"error", failure.what()}});
    }
  });
}

// Moves the schools' recent window on when a day has left it, on the
// blocking pool, so that no admin read waits for it.
void scheduleRecentWindow(HttpServer& server, RecordStore& store) {
  // Failures are only logged; runUntilStopped queues this again a minute later.
  server.runBlocking([&store] {
    try {
      store.moveRecentWindow();
    } catch (const std::exception& failure) {
      logEvent("recent_window_failed", {{"error", failure.what()}});
    }
  });
}

// The downloads offered, and a warning when their packages report to
// another server than this one's public URL.
void logDownloads(const DownloadSet& set, const std::string& publicUrl) {
  // Called once at start and again after each successful SIGHUP reload.
  logEvent("downloads_loaded", {{"folder", set.folder},
                                {"files", std::to_string(set.files.size())},
                                {"server_url", set.serverUrl}});
  // Without --public-url there is nothing to compare against, so no warning is given;
  // sameServerUrl ignores trailing slashes and letter case.
  if (publicUrl.empty() || sameServerUrl(set.serverUrl, publicUrl)) return;
  logEvent("downloads_server_url_differs",
           {{"server_url", set.serverUrl},
            {"public_url", publicUrl},
            {"warning", "the packages offered at /download/ report to " + set.serverUrl +
                            ", not to this server's --public-url; make them again with "
                            "scripts/release.sh --server-url " + publicUrl}});
}

// Waits for signals on this thread; returns on SIGTERM or SIGINT.
void runUntilStopped(HttpServer& server, RecordStore& store, const ServeOptions& options,
                     TlsContext* tls, DownloadCatalog* downloads, const std::string& publicUrl,
                     const sigset_t& signals) {
  constexpr auto kRetentionInterval = std::chrono::hours(1);
  constexpr auto kRecentWindowInterval = std::chrono::minutes(1);
  // Both deadlines start at now, so the first pass queues the window move at once, and retention
  // too when it is enabled. Afterwards each deadline advances by its fixed step from its previous
  // value, not from the moment the task fired.
  auto nextRetention = std::chrono::steady_clock::now();
  auto nextRecentWindow = nextRetention;
  for (;;) {
    if (options.retainDays > 0 && std::chrono::steady_clock::now() >= nextRetention) {
      scheduleRetention(server, store, options.retainDays);
      nextRetention += kRetentionInterval;
    }
    if (std::chrono::steady_clock::now() >= nextRecentWindow) {
      scheduleRecentWindow(server, store);
      nextRecentWindow += kRecentWindowInterval;
    }
    // The one-second timeout bounds how late a due task can be queued. On timeout sigtimedwait
    // returns -1, which is neither a stop nor SIGHUP, so the loop only goes round again.
    timespec wait{1, 0};
    int signal = sigtimedwait(&signals, nullptr, &wait);
    // These signals stay blocked in every thread. One that arrives during a reload stays pending
    // and is taken on the next pass instead of acting on another thread.
    if (signal == SIGTERM || signal == SIGINT) return;
    if (signal != SIGHUP) continue;
    // tls is null under --plain-http and downloads is null without --downloads. The two reloads
    // are independent, so a failed certificate reload does not skip the manifest reload.
    if (tls != nullptr) {
      std::string why = tls->reload();
      if (why.empty()) {
        logEvent("tls_reloaded", {{"certificate", options.tlsCert}});
      } else {
        logEvent("tls_reload_failed", {{"error", why}});
      }
    }
    if (downloads != nullptr) {
      std::string why = downloads->reload();
      if (why.empty()) {
        logDownloads(*downloads->current(), publicUrl);
      } else {
        logEvent("downloads_reload_failed",
                 {{"error", why},
                  {"warning", "the packages read before are still offered"}});
      }
    }
  }
}

}  // namespace

// serve's --help: its own options, then the notification options.
const std::string& serveHelp() {
  // Built once, on first use. The notification help goes just before the "\nLimits:" marker, so it
  // reads as more options ahead of the limits paragraph.
  static const std::string help = [] {
    std::string text = kServeHelp;
    text.insert(text.find("\nLimits:"), kNotifyHelp);
    return text;
  }();
  return help;
}

// The serve options, then the notification options.
std::vector<OptionRule> withNotifyRules(std::vector<OptionRule> rules) {
  // Appending keeps the serve rules first; parseCommandOptions sees one combined list.
  rules.insert(rules.end(), kNotifyOptionRules.begin(), kNotifyOptionRules.end());
  return rules;
}

// The background sender of the notifications, when a target is given.
std::unique_ptr<NotificationSender> startSender(const NotifyOptions& notify, RecordStore& store,
                                                std::shared_ptr<const ViewContext> view,
                                                Metrics& metrics) {
  // No targets, or a store without an outbox, means no sender. runServe then holds null, and the
  // reset at shutdown does nothing.
  if (notify.targets.empty() || store.outbox() == nullptr) return nullptr;
  SenderSettings settings;
  settings.publicUrl = notify.publicUrl;
  // Minutes become seconds here: 15 quiet minutes give 900.
  settings.quietSeconds = static_cast<std::int64_t>(notify.quietMinutes) * 60;
  // The window length comes from the view, which runServe may have shortened to fit --retain-days,
  // so notifications count the same days as the pages.
  settings.recentDays = view->recentDays;
  settings.firstRetry = std::chrono::seconds(notify.retrySeconds);
  settings.maxAttempts = notify.attempts;
  settings.post.caFile = notify.caFile;
  // This lambda holds metrics by reference, so the sender must be destroyed before its Metrics;
  // runServe resets the sender during shutdown, while metrics is still alive.
  settings.countAttempt = [&metrics](bool delivered) { metrics.notificationAttempt(delivered); };
  // The record's time as the pages show it.
  settings.showTime = [view](const std::string& rfc3339) {
    // A time that does not parse gives an empty string, not an error.
    auto at = parseUtc(rfc3339);
    if (!at) return std::string();
    return view->time.minutes(*at) + "（" + zoneLabel(view->time.name()) + "）";
  };
  // The same labels as the school page's.
  settings.labelNameserver = [view](const std::string& address) {
    return nameserverLabel(address, view->carrierTable(), view->resolvers);
  };
  // start() runs only once the sender is built with every setting; the targets are then logged by
  // kind and host.
  auto sender = std::make_unique<NotificationSender>(*store.outbox(), notify.targets, settings);
  sender->start();
  for (const NotifyTarget& target : notify.targets) {
    logEvent("notify_target", {{"kind", std::string(kindName(target.kind))},
                                                {"host", target.host}});
  }
  return sender;
}

// Parses and checks every option before touching the process, then sets up signals, loads each
// file named, opens the store, binds each address, starts the server and waits. Any setup failure
// returns usageError's status, and nothing after that point runs.
int runServe(int argc, char** argv) {
  int status = 0;
  auto parsed = parseCommandOptions(kCommand, serveHelp().c_str(), argc, argv,
                                    withNotifyRules({{"listen", true, true},
                                     {"tls-cert"},
                                     {"tls-key"},
                                     {"plain-http", false},
                                     {"database"},
                                     {"carriers"},
                                     {"trusted-proxy", true, true},
                                     {"max-record-bytes"},
                                     {"max-body-memory"},
                                     {"max-connections-per-address"},
                                     {"submit-rate"},
                                     {"retain-days"},
                                     {"threads"},
                                     {"login-threads"},
                                     {"writer-batch"},
                                     {"rate-table-size"},
                                     {"login-table-size"},
                                     {"time-zone"},
                                     {"recent-days"},
                                     {"resolvers"},
                                     {"downloads"}}),
                                    status);
  if (!parsed) return status;
  std::string why;
  // serve takes no positional arguments; the error names the first extra one.
  if (!parsed->positionals.empty()) {
    return usageError(kCommand, "unexpected argument " + parsed->positionals.front());
  }
  auto options = readOptions(*parsed, why);
  if (!options) return usageError(kCommand, why);
  auto notify = readNotifyOptions(*parsed, why);
  if (!notify) return usageError(kCommand, why);

  // The signals are taken by this thread alone, with sigtimedwait; every
  // thread started from here on (the store's writer too) inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Right after the mask, SIGPIPE is ignored for the whole process, so writing to a connection the
  // client has already closed fails with an error instead of ending the server.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<TlsContext> tls;
  if (!options->plainHttp) {
    // The context is shared with the server settings and reloaded on SIGHUP. This first reload
    // loads the files, and an unreadable certificate or key fails startup.
    tls = std::make_shared<TlsContext>(options->tlsCert, options->tlsKey);
    why = tls->reload();
    if (!why.empty()) return usageError(kCommand, why);
  }
  // Without --carriers the table stays empty. The view keeps the address of this local, so it must
  // outlive the view's users.
  CarrierTable carriers;
  if (!options->carriers.empty()) {
    auto loaded = CarrierTable::load(options->carriers);
    if (auto* error = std::get_if<std::string>(&loaded)) return usageError(kCommand, *error);
    carriers = std::move(std::get<CarrierTable>(loaded));
  }
  auto zone = LocalTime::load(options->timeZone);
  if (auto* error = std::get_if<std::string>(&zone)) {
    return usageError(kCommand, "--time-zone: " + *error);
  }
  ResolverTable resolvers;
  if (!options->resolvers.empty()) {
    auto loaded = ResolverTable::load(options->resolvers);
    if (auto* error = std::get_if<std::string>(&loaded)) return usageError(kCommand, *error);
    resolvers = std::move(std::get<ResolverTable>(loaded));
  }
  // downloads stays null without --downloads. The admin settings, the download handler and
  // runUntilStopped share this one catalog, so a SIGHUP reload reaches all of them.
  std::shared_ptr<DownloadCatalog> downloads;
  if (!options->downloads.empty()) {
    auto loaded = loadDownloadSet(options->downloads);
    if (auto* error = std::get_if<std::string>(&loaded)) {
      return usageError(kCommand, "--downloads: " + *error);
    }
    downloads = std::make_shared<DownloadCatalog>(std::move(std::get<DownloadSet>(loaded)));
  }
  // Records removed by retention must lie outside the window, or its
  // counts would still hold them.
  int recentDays = options->retainDays > 1 ? std::min(options->recentDays, options->retainDays - 1)
                                           : options->recentDays;
  // Two worked cases: --retain-days 14 with the default 30-day window gives 13, and --retain-days
  // 0 keeps 30. The store receives the same value below, so the pages and the store count the same
  // days.
  auto view = std::make_shared<const ViewContext>(ViewContext{
      std::move(std::get<LocalTime>(zone)), recentDays, &carriers, std::move(resolvers),
      notify->targets.empty() ? 0 : static_cast<std::int64_t>(notify->quietMinutes) * 60});
  StoreOptions storeOptions;
  storeOptions.recentDays = recentDays;
  storeOptions.maxBatch = options->writerBatch;
  // On failure openStore sets why and returns null.
  std::unique_ptr<RecordStore> store = openStore(options->database, storeOptions, why);
  if (!store) return usageError(kCommand, why);

  Metrics metrics;
  StoreGauges gauges(*store, NETCHECK_VERSION);
  // The source captures gauges by reference, so gauges must outlive every call that produces
  // metrics text.
  metrics.addSource([&gauges] { return gauges.text(); });
  AdminSettings admin;
  admin.loginQueueWatcher = [&metrics](std::size_t waiting, std::size_t limit) {
    metrics.loginQueue(waiting, limit);
  };
  admin.loginThreads = options->loginThreads;
  admin.loginTableSize = options->loginTableSize;
  admin.view = view;
  admin.downloads = downloads;
  admin.publicUrl = notify->publicUrl;
  ServiceParts parts{
      *store, carriers, metrics,
      SubmitSettings{options->maxRecordBytes, options->submitRate, options->rateTableSize},
      makeAdminHandler(*store, admin)};
  // The download routes exist only when --downloads was given.
  if (downloads) parts.downloads = makeDownloadHandler(downloads);
  ServerSettings settings;
  // The same max-record-bytes value bounds each body at the server and in SubmitSettings.
  settings.limits.bodyLimit = options->maxRecordBytes;
  settings.limits.maxBodyMemory = options->maxBodyMemory;
  settings.limits.maxConnectionsPerAddress = options->maxConnectionsPerAddress;
  settings.trustedProxies = options->trustedProxies;
  settings.tls = tls;
  // Refusals raised by the server itself get the same bodies as the handlers' own refusals.
  settings.refusal = [](int status) { return refusal(status); };
  HttpServer server(makeServiceRouter(parts), metrics, settings);

  std::vector<std::string> bound;
  for (const auto& listen : options->listens) {
    std::uint16_t port = server.listen(listen.address, listen.port, why);
    if (port == 0) {
      // The store is already open, so it is closed before the error return.
      store->close();
      return usageError(kCommand, "--listen " + listen.text + ": " + why);
    }
    bound.push_back(endpointText(listen.address, port));
  }
  raiseDescriptorLimit();
  std::unique_ptr<NotificationSender> sender = startSender(*notify, *store, view, metrics);

  // The second count is --threads raised to at least 2: --threads 1 gives 1 and 2, and --threads 8
  // gives 8 and 8.
  server.start(options->threads, std::max(2, options->threads));
  for (const std::string& address : bound) {
    logEvent("listening", {{"address", address}, {"tls", tls ? "yes" : "no"}});
  }
  warnAboutPlainHttp(*options, bound);
  if (downloads) logDownloads(*downloads->current(), notify->publicUrl);
  // Blocks this thread until SIGTERM or SIGINT.
  runUntilStopped(server, *store, *options, tls.get(), downloads.get(), notify->publicUrl,
                  signals);

  logEvent("stopping");
  // Shutdown order: stop taking work, wait up to 45 s for connections to close, stop the sender,
  // close the store, then stop the server. The exit status is 0 whether or not the drain finished.
  server.beginShutdown();
  constexpr std::chrono::seconds kDrainLimit(45);
  bool drained = server.waitUntilClosed(kDrainLimit);
  sender.reset();  // after the attempt in progress; what is left waits in the outbox
  store->close();
  server.stop();
  logEvent("stopped", {{"drained", drained ? "yes" : "no"}});
  flushLog();
  return 0;
}

}  // namespace netcheck::server
