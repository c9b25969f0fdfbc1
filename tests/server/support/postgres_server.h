#pragma once

#include <string>

namespace netcheck::testing {

// A private PostgreSQL 15 server for one test: a cluster in a fresh
// temporary directory, run as the `postgres` user when the test is root,
// listening on 127.0.0.1 at a free port (and a socket in that directory),
// with an empty database "netcheck". Stopped and removed on destruction, and
// by a watchdog process should the test process die first.
class PostgresServer {
 public:
  struct Options {
    // fsync off: a test's cluster need not survive a power loss. The
    // benchmark turns it on to measure what an operator gets.
    bool durable = false;
  };

  PostgresServer();
  explicit PostgresServer(Options options);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Whether PostgreSQL 15 can be started here; `why` says why not.
  static bool available(std::string* why);

  // Whether the server runs; when not, error() says why.
  bool running() const { return running_; }
  const std::string& error() const { return error_; }

  // "postgresql://postgres@127.0.0.1:PORT/netcheck"
  std::string url() const;
  // The same server, another database name (created with createDatabase).
  std::string url(const std::string& database) const;
  int port() const { return port_; }
  const std::string& directory() const { return dir_; }

  // Creates another empty database; false (and error()) on failure.
  bool createDatabase(const std::string& name);
  // Runs one SQL text of the test's own through psql on database
  // "netcheck"; `output` gets the rows (unaligned, tuples only). False and
  // error() on failure.
  bool sql(const std::string& statement, std::string* output = nullptr);

  // Stops the server now (pg_ctl -m fast); the destructor then only removes
  // the directory.
  void stop();
  // Stops the server as a crash would (pg_ctl -m immediate: sessions cut at
  // once, no checkpoint); restart() then recovers it from its WAL.
  void crash();
  // Starts the stopped server again on the same port and data.
  bool restart();

 private:
  bool start(const Options& options);
  bool startServer(const Options& options);
  bool startWatchdog();

  std::string dir_;
  int port_ = 0;
  bool running_ = false;
  std::string error_;
  int watchdogPipe_ = -1;
  int watchdogPid_ = -1;
  Options options_;
};

}  // namespace netcheck::testing
