/*
 * Connects the shared registry store to the SQLite file: makeSqliteRegistry hands it a factory
 * that opens a fresh SqliteRegistryConnection on each call. Each query prepares its statement anew
 * and binds parameters by position as $1, $2 and so on, according to their variant type. It
 * returns every column as text. Changes run between beginChange and commit or rollback, and no
 * error is ever reported as broken or retryable.
 */
#include <memory>

#include "store/record_store.h"
#include "store/registry_connection.h"
#include "store/school_registry.h"
#include "store/school_registry_store.h"
#include "store/sqlite_connection.h"

namespace netcheck::server {
namespace {

class SqliteRegistryConnection final : public RegistryConnection {
 public:
  explicit SqliteRegistryConnection(const std::string& path) : connection_(path, false) {}

  // BEGIN IMMEDIATE takes the file's write lock: the writer's batches and
  // this change follow each other.
  void beginChange() override { connection_.execute("BEGIN IMMEDIATE"); }
  void commit() override { connection_.execute("COMMIT"); }
  void rollback() override {
    try {
      connection_.execute("ROLLBACK");
    } catch (const SqliteError&) {
      // Nothing was open.
    }
  }

  std::vector<RegistryRow> query(std::string_view sql,
                                 const std::vector<RegistryValue>& params) override {
    SqliteStatement statement(connection_.handle(), sql);
    statement.start();
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Parameter i is bound as $(i+1), so the first one is $1.
      std::string name = "$" + std::to_string(i + 1);
      if (const auto* text = std::get_if<std::string>(&params[i])) {
        statement.bind(name.c_str(), *text);
      } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        statement.bind(name.c_str(), *number);
      } else {
        // Any other alternative binds as null.
        statement.bind(name.c_str(), std::optional<std::string>{});
      }
    }
    std::vector<RegistryRow> rows;
    while (statement.step()) {
      RegistryRow row;
      for (int c = 0; c < statement.columns(); ++c) row.push_back(statement.text(c));
      rows.push_back(std::move(row));
    }
    statement.finish();
    return rows;
  }

  // Both return false for every error.
  bool broken(const std::exception&) const override { return false; }
  bool retryable(const std::exception&) const override { return false; }

 private:
  SqliteConnection connection_;
};

}  // namespace

std::unique_ptr<SchoolRegistry> makeSqliteRegistry(const std::string& path,
                                                   const StoreOptions& options) {
  return makeRegistryStore(
      "sqlite", [path] { return std::make_unique<SqliteRegistryConnection>(path); }, options);
}

}  // namespace netcheck::server
