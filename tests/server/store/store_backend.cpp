#include "store_backend.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "postgres_lock.h"
#include "postgres_server.h"

namespace netcheck::testing {
namespace {

class SqliteWriterBlock : public WriterBlock {
 public:
  explicit SqliteWriterBlock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~SqliteWriterBlock() override {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteBackend : public StoreBackend {
 public:
  SqliteBackend() {
    char pattern[] = "/tmp/netcheck-store-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "";
    EXPECT_FALSE(dir_.empty());
  }
  ~SqliteBackend() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string url() const override { return "sqlite:" + dir_ + "/records.db"; }
  std::unique_ptr<WriterBlock> blockWriter() override {
    return std::make_unique<SqliteWriterBlock>(dir_ + "/records.db");
  }
  void execute(const std::string& sql) override {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/records.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  }

 private:
  std::string dir_;
};

class PostgresWriterBlock : public WriterBlock {
 public:
  explicit PostgresWriterBlock(const std::string& url)
      : lock_(url, "LOCK TABLE schools IN EXCLUSIVE MODE") {}

 private:
  PostgresLock lock_;
};

class PostgresBackend : public StoreBackend {
 public:
  PostgresBackend() = default;
  bool running() const { return server_.running(); }
  const std::string& error() const { return server_.error(); }
  std::string url() const override { return server_.url(); }
  std::unique_ptr<WriterBlock> blockWriter() override {
    return std::make_unique<PostgresWriterBlock>(url());
  }
  void execute(const std::string& sql) override {
    PGconn* connection = PQconnectdb(url().c_str());
    EXPECT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
    PGresult* result = PQexec(connection, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
  }

 private:
  PostgresServer server_;
};

}  // namespace

std::unique_ptr<StoreBackend> StoreBackend::make(const std::string& kind, std::string* why) {
  if (kind == "sqlite") return std::make_unique<SqliteBackend>();
  if (!PostgresServer::available(why)) return nullptr;
  auto backend = std::make_unique<PostgresBackend>();
  if (!backend->running()) {
    ADD_FAILURE() << "PostgreSQL did not start: " << backend->error();
    *why = "PostgreSQL did not start";
    return nullptr;
  }
  return backend;
}

std::unique_ptr<server::RecordStore> StoreBackend::open(const server::StoreOptions& options) {
  std::string why;
  std::unique_ptr<server::RecordStore> store = server::openStore(url(), options, why);
  EXPECT_NE(store, nullptr) << why;
  return store;
}

}  // namespace netcheck::testing
