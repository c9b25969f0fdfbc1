#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::server {

// A failed libpq call. what() is the server's primary message, which names
// no bound value; `lost` tells that the connection itself is gone.
struct PostgresError : std::runtime_error {
  PostgresError(const std::string& what, std::string sqlState, bool lost,
                std::string constraint = "")
      : std::runtime_error(what),
        sqlState(std::move(sqlState)),
        lost(lost),
        constraint(std::move(constraint)) {}
  std::string sqlState;
  bool lost;
  std::string constraint;  // the constraint a violation names, if any
};

inline bool connectionLost(const PostgresError& error) { return error.lost; }

// The rows of one result, as text.
class PostgresResult {
 public:
  explicit PostgresResult(PGresult* result) : result_(result, PQclear) {}
  int rows() const { return PQntuples(result_.get()); }
  std::string text(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  bool boolean(int row, int column) const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
};

// A statement this program prepares on every connection it opens.
struct PostgresStatement {
  const char* name;
  std::string sql;
};

// A parameter: text, or NULL when absent.
using PostgresParam = std::optional<std::string>;

// One statement of a pipeline and its parameters.
struct PostgresStep {
  const char* statement;
  std::vector<PostgresParam> params;
};

// What a connection is for: the service's connections have statement
// timeouts; the one that migrates the schema at start has none, as a schema
// step on a large table may take long.
enum class PostgresRole { kService, kMigration };

// One connection, used by one thread at a time, with the program's
// statements prepared once when it opens.
class PostgresConnection {
 public:
  PostgresConnection(const std::string& url, const std::vector<PostgresStatement>& statements,
                     PostgresRole role = PostgresRole::kService);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Runs SQL text of this program's own, without parameters.
  void execute(std::string_view sql);
  // The same, for a text that returns rows.
  PostgresResult query(std::string_view sql);
  // Runs a prepared statement with its parameters bound.
  PostgresResult run(const char* statement, const std::vector<PostgresParam>& params);
  // Runs the prepared steps in order, all inside BEGIN and COMMIT, sent as
  // one pipeline: a single round trip for the lot. The results in order. On
  // failure nothing was committed, unless `lost` is set: then the outcome is
  // unknown.
  std::vector<PostgresResult> runInOneTransaction(const std::vector<PostgresStep>& steps);
  bool usable() const { return PQstatus(connection_) == CONNECTION_OK; }
  // Reads what the server sent while the connection was idle; false when it
  // has closed it meanwhile (a restart, an administrator's cut).
  bool stillOpen();
  // Whether the server warned, since the last call, that a commit stopped
  // waiting for a synchronous standby: that commit is on this server only.
  bool takeCancelledReplicationWait();

 private:
  // Refuses a session whose commits would not wait for the WAL flush
  // (synchronous_commit off), and warns once of one that waits for this
  // server alone while a synchronous standby is configured.
  void checkSynchronousCommit();
  PostgresResult check(PGresult* result);
  PostgresError failure(PGresult* result);

  PGconn* connection_ = nullptr;
  bool replicationWaitCancelled_ = false;
};

}  // namespace netcheck::server
