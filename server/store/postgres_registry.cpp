/*
 * Adapts a PostgreSQL connection to the school registry's RegistryConnection, and
 * makePostgresRegistry hands makeRegistryStore a factory for such connections. A change runs as
 * BEGIN, then the exclusive registry lock, then queries, then commit or rollback. Queries are
 * plain SQL with text parameters. Errors are sorted into broken connections and retryable
 * conflicts.
 */
#include <memory>

#include "store/postgres_connection.h"
#include "store/record_store.h"
#include "store/registry_connection.h"
#include "store/school_match.h"
#include "store/school_registry.h"
#include "store/school_registry_store.h"

namespace netcheck::server {
namespace {

class PostgresRegistryConnection final : public RegistryConnection {
 public:
  explicit PostgresRegistryConnection(const std::string& url) : connection_(url, {}) {}

  // Every batch holds the list's lock shared: taking it exclusive waits for
  // the batches in flight and holds new ones until this change commits, so
  // no instance matches a name against a half-changed list.
  void beginChange() override {
    connection_.execute("BEGIN");
    // The lock is transaction-scoped, so it is taken after BEGIN and released by COMMIT or
    // ROLLBACK; outside the block it would end with its own statement.
    connection_.execute("SELECT pg_advisory_xact_lock(" + std::string(kRegistryLockKey) + ")");
  }
  void commit() override { connection_.execute("COMMIT"); }
  void rollback() override {
    try {
      // ROLLBACK is skipped on an unusable connection, and a failure is swallowed so that the
      // original error still propagates.
      if (connection_.usable()) connection_.execute("ROLLBACK");
    } catch (const PostgresError&) {
      // The connection goes with the error that brought us here.
    }
  }

  std::vector<RegistryRow> query(std::string_view sql,
                                 const std::vector<RegistryValue>& params) override {
    std::vector<PostgresParam> values;
    values.reserve(params.size());
    // Text goes as is, a number as its decimal text and any other alternative as SQL NULL. Every
    // column of the result comes back as text.
    for (const RegistryValue& param : params) {
      if (const auto* text = std::get_if<std::string>(&param)) {
        values.emplace_back(*text);
      } else if (const auto* number = std::get_if<std::int64_t>(&param)) {
        values.emplace_back(std::to_string(*number));
      } else {
        values.emplace_back(std::nullopt);
      }
    }
    PostgresResult result = connection_.runText(sql, values);
    std::vector<RegistryRow> rows;
    rows.reserve(static_cast<std::size_t>(result.rows()));
    for (int r = 0; r < result.rows(); ++r) {
      RegistryRow row;
      for (int c = 0; c < result.columns(); ++c) row.push_back(result.text(r, c));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  bool broken(const std::exception& error) const override {
    const auto* failure = dynamic_cast<const PostgresError*>(&error);
    return !connection_.usable() || (failure != nullptr && failure->lost);
  }
  bool retryable(const std::exception& error) const override {
    const auto* failure = dynamic_cast<const PostgresError*>(&error);
    // SQLSTATE 40P01 is a deadlock and 40001 a serialization failure; only these two count as
    // retryable.
    return failure != nullptr && (failure->sqlState == "40P01" || failure->sqlState == "40001");
  }

 private:
  PostgresConnection connection_;
};

}  // namespace

std::unique_ptr<SchoolRegistry> makePostgresRegistry(const std::string& url,
                                                     const StoreOptions& options) {
  return makeRegistryStore(
      "postgresql", [url] { return std::make_unique<PostgresRegistryConnection>(url); }, options);
}

}  // namespace netcheck::server
