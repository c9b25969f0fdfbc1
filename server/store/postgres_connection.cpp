#include "store/postgres_connection.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "log/logger.h"

namespace netcheck::server {
namespace {

// The server's warning, on a commit, that it stopped waiting for a
// synchronous standby (a cancel, a statement timeout, a terminated session)
// although the commit itself succeeded.
bool isCancelledReplicationWait(const PGresult* notice) {
  const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  return primary != nullptr && std::strstr(primary, "wait for synchronous replication") != nullptr;
}

// libpq's messages span lines; a log line must not.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string squeezed;
  for (char c : text) {
    if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += c;
  }
  return squeezed;
}

}  // namespace

std::string PostgresResult::text(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  int length = PQgetlength(result_.get(), row, column);
  return std::string(value, static_cast<std::size_t>(length));
}

std::int64_t PostgresResult::integer(int row, int column) const {
  return std::stoll(PQgetvalue(result_.get(), row, column));
}

bool PostgresResult::boolean(int row, int column) const {
  return PQgetvalue(result_.get(), row, column)[0] == 't';
}

PostgresConnection::PostgresConnection(const std::string& url,
                                       const std::vector<PostgresStatement>& statements,
                                       PostgresRole role) {
  // The URL's own settings come last and win over these defaults. A host
  // that does not answer is given up after 5 s. An idle connection is probed
  // after 30 s of silence, every 10 s, and dropped after 3 unanswered probes;
  // data unacknowledged for 30 s drops it too, so a dead peer costs about a
  // minute at most, never the kernel's two hours. A statement runs at most
  // 15 s, longer than any of the program's bounded queries takes on a
  // healthy server and shorter than the 60 s a proxy or the check program
  // waits for an answer, so a stuck database becomes a 503 the client reads.
  // A session of the program's own never idles inside a transaction; one
  // that does (its client vanished mid-batch) is ended by the server after
  // 10 s, so that the writer's retry of that batch is not held up by its
  // locks.
  const char* options = role == PostgresRole::kService
                            ? "-c statement_timeout=15s -c idle_in_transaction_session_timeout=10s"
                            : "-c statement_timeout=0 -c idle_in_transaction_session_timeout=10s";
  const char* keywords[] = {"connect_timeout",  "keepalives",
                            "keepalives_idle",  "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout",
                            "options",          "application_name",
                            "dbname",           nullptr};
  const char* values[] = {"5",         "1",    "30", "10", "3", "30000", options, "netcheck-server",
                          url.c_str(), nullptr};
  connection_ = PQconnectdbParams(keywords, values, 1);
  if (connection_ == nullptr) throw PostgresError("out of memory", "", true);
  if (PQstatus(connection_) != CONNECTION_OK) {
    std::string message = oneLine(PQerrorMessage(connection_));
    PQfinish(connection_);
    connection_ = nullptr;
    throw PostgresError(message, "", true);
  }
  // Notices go nowhere but this one.
  PQsetNoticeReceiver(
      connection_,
      [](void* self, const PGresult* notice) {
        if (isCancelledReplicationWait(notice)) {
          static_cast<PostgresConnection*>(self)->replicationWaitCancelled_ = true;
        }
      },
      this);
  try {
    checkSynchronousCommit();
    for (const PostgresStatement& statement : statements) {
      check(PQprepare(connection_, statement.name, statement.sql.c_str(), 0, nullptr));
    }
  } catch (...) {
    // A constructor that throws runs no destructor: the connection goes here.
    PQfinish(connection_);
    connection_ = nullptr;
    throw;
  }
}

void PostgresConnection::checkSynchronousCommit() {
  PostgresResult rows = check(PQexec(connection_,
                                     "SELECT current_setting('synchronous_commit'), "
                                     "current_setting('synchronous_standby_names')"));
  std::string level = rows.text(0, 0);
  if (level == "off") {
    throw PostgresError(
        "synchronous_commit is off for this connection (a setting of the role, the database or"
        " the URL's options): no record could be acknowledged durably; set it to on",
        "", false);
  }
  static std::atomic<bool> warned{false};
  if (level == "local" && !rows.text(0, 1).empty() && !warned.exchange(true)) {
    logEvent("synchronous_commit_local",
             {{"backend", "postgresql"},
              {"detail",
               "synchronous_commit is local while synchronous_standby_names is set:"
               " a record is acknowledged once this server has it, before any standby does"}});
  }
}

bool PostgresConnection::takeCancelledReplicationWait() {
  bool cancelled = replicationWaitCancelled_;
  replicationWaitCancelled_ = false;
  return cancelled;
}

PostgresConnection::~PostgresConnection() {
  if (connection_) PQfinish(connection_);
}

PostgresError PostgresConnection::failure(PGresult* result) {
  std::string message;
  std::string state;
  std::string constraint;
  if (result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* name = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
    message = primary ? primary : PQresStatus(PQresultStatus(result));
    state = code ? code : "";
    constraint = name ? name : "";
  }
  bool lost = PQstatus(connection_) != CONNECTION_OK;
  if (message.empty() || lost) message = oneLine(PQerrorMessage(connection_));
  if (message.empty()) message = "the connection was lost";
  return PostgresError(message, state, lost, constraint);
}

PostgresResult PostgresConnection::check(PGresult* result) {
  ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PostgresResult(result);
  PostgresError error = failure(result);
  PQclear(result);
  throw error;
}

bool PostgresConnection::stillOpen() {
  if (!usable()) return false;
  PQconsumeInput(connection_);
  return usable();
}

std::vector<PostgresResult> PostgresConnection::runInOneTransaction(
    const std::vector<PostgresStep>& steps) {
  if (PQenterPipelineMode(connection_) != 1) throw failure(nullptr);
  auto sent = [&](int ok) {
    if (ok != 1) {
      PostgresError error = failure(nullptr);
      PQexitPipelineMode(connection_);
      throw error;
    }
  };
  sent(PQsendQueryParams(connection_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0));
  for (const PostgresStep& step : steps) {
    std::vector<const char*> values;
    for (const PostgresParam& param : step.params) {
      values.push_back(param ? param->c_str() : nullptr);
    }
    sent(PQsendQueryPrepared(connection_, step.statement, static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0));
  }
  sent(PQsendQueryParams(connection_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0));
  sent(PQpipelineSync(connection_));

  // Each query answers one result and a NULL; the sync answers last. The
  // first error aborts the rest, which then answer "aborted".
  std::vector<PostgresResult> results;
  std::optional<PostgresError> firstError;
  std::size_t answered = 0;
  bool committed = false;
  const std::size_t queries = steps.size() + 2;
  for (std::size_t reads = 0; reads < 4 * queries + 8; ++reads) {
    PGresult* result = PQgetResult(connection_);
    if (result == nullptr) {
      if (!usable()) break;
      continue;
    }
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      break;
    }
    ++answered;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (answered > 1 && answered < queries) {
        results.emplace_back(result);
        continue;
      }
      committed = answered == queries && !firstError;
      PQclear(result);
      continue;
    }
    if (!firstError && status != PGRES_PIPELINE_ABORTED) firstError = failure(result);
    PQclear(result);
  }
  bool open = usable();
  if (open) PQexitPipelineMode(connection_);
  // COMMIT answered: the records are stored, whatever came after.
  if (committed && results.size() == steps.size()) return results;
  if (firstError) {
    firstError->lost = !open;
    throw *firstError;
  }
  if (!open) throw failure(nullptr);
  throw PostgresError("the pipeline ended early", "", false);
  return results;
}

void PostgresConnection::execute(std::string_view sql) {
  check(PQexec(connection_, std::string(sql).c_str()));
}

PostgresResult PostgresConnection::query(std::string_view sql) {
  return check(PQexec(connection_, std::string(sql).c_str()));
}

PostgresResult PostgresConnection::run(const char* statement,
                                       const std::vector<PostgresParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PostgresParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  return check(PQexecPrepared(connection_, statement, static_cast<int>(values.size()),
                              values.data(), nullptr, nullptr, 0));
}

}  // namespace netcheck::server
