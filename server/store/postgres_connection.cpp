#include "store/postgres_connection.h"

#include <optional>

namespace netcheck::server {
namespace {

void ignoreNotice(void*, const char*) {}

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
                                       const std::vector<PostgresStatement>& statements) {
  // The URL's own settings come last and win over these defaults: give up
  // on a host that does not answer, and notice a peer that went away.
  const char* keywords[] = {"connect_timeout",  "tcp_user_timeout", "keepalives_idle",
                            "application_name", "dbname",           nullptr};
  const char* values[] = {"5", "30000", "30", "netcheck-server", url.c_str(), nullptr};
  connection_ = PQconnectdbParams(keywords, values, 1);
  if (connection_ == nullptr) throw PostgresError("out of memory", "", true);
  if (PQstatus(connection_) != CONNECTION_OK) {
    std::string message = oneLine(PQerrorMessage(connection_));
    PQfinish(connection_);
    connection_ = nullptr;
    throw PostgresError(message, "", true);
  }
  PQsetNoticeProcessor(connection_, ignoreNotice, nullptr);
  for (const PostgresStatement& statement : statements) {
    check(PQprepare(connection_, statement.name, statement.sql.c_str(), 0, nullptr));
  }
}

PostgresConnection::~PostgresConnection() {
  if (connection_) PQfinish(connection_);
}

PostgresError PostgresConnection::failure(PGresult* result) {
  std::string message;
  std::string state;
  if (result) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    message = primary ? primary : PQresStatus(PQresultStatus(result));
    state = code ? code : "";
  }
  bool lost = PQstatus(connection_) != CONNECTION_OK;
  if (message.empty() || lost) message = oneLine(PQerrorMessage(connection_));
  if (message.empty()) message = "the connection was lost";
  return PostgresError(message, state, lost);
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
    const char* statement, const std::vector<std::vector<PostgresParam>>& paramLists) {
  if (PQenterPipelineMode(connection_) != 1) throw failure(nullptr);
  auto sent = [&](int ok) {
    if (ok != 1) {
      PostgresError error = failure(nullptr);
      PQexitPipelineMode(connection_);
      throw error;
    }
  };
  sent(PQsendQueryParams(connection_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0));
  for (const std::vector<PostgresParam>& params : paramLists) {
    std::vector<const char*> values;
    for (const PostgresParam& param : params) values.push_back(param ? param->c_str() : nullptr);
    sent(PQsendQueryPrepared(connection_, statement, static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0));
  }
  sent(PQsendQueryParams(connection_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0));
  sent(PQpipelineSync(connection_));

  // Each query answers one result and a NULL; the sync answers last. The
  // first error aborts the rest, which then answer "aborted".
  std::vector<PostgresResult> results;
  std::optional<PostgresError> firstError;
  std::size_t answered = 0;
  bool committed = false;
  const std::size_t queries = paramLists.size() + 2;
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
  if (committed && results.size() == paramLists.size()) return results;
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

PostgresResult PostgresConnection::run(const char* statement,
                                       const std::vector<PostgresParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PostgresParam& param : params) values.push_back(param ? param->c_str() : nullptr);
  return check(PQexecPrepared(connection_, statement, static_cast<int>(values.size()),
                              values.data(), nullptr, nullptr, 0));
}

}  // namespace netcheck::server
