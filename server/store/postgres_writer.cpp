/*
 * Puts PostgreSQL records through a GroupCommitWriter. A submitted record is first checked for NUL
 * characters, then queued; the writer's thread commits batches through batches_ and makes them
 * durable through batches_.makeDurable. One ping serves both as the idle check and as the
 * reconnect test. The lambdas capture this, which works because writer_ is declared after batches_
 * and so starts only once batches_ is built.
 */
#include "store/postgres_writer.h"

#include "store/postgres_statements.h"
#include "store/store_errors.h"

namespace netcheck::server {
namespace {

constexpr std::string_view kBackend = kPostgresBackend;

// Only these text fields are checked: the peer address, the listed client fields and the derived
// school key.
bool holdsNul(const RecordToStore& r) {
  const ClientData& d = r.data;
  for (const std::string* text :
       {&r.peerIP, &d.School, &d.LocalIP, &d.PublicIP, &d.ConfiguredDNS, &d.InterfacesInfo,
        &d.Routes, &d.OutboundIF, &d.C4Result, &r.derived.schoolKey}) {
    if (text->find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

PostgresWriter::PostgresWriter(const std::string& url, const StoreOptions& options)
    : batches_(url, options.recentDays, options.faults),
      writer_(
          kBackend, options,
          [this](const std::vector<PendingRecord>& batch) { return batches_.commit(batch); },
          [this] { return reconnectWriter(); }, [this] { return checkWriter(); },
          GroupCommitWriter::SyncEach(
              [this](const std::vector<const std::vector<std::int64_t>*>& batches) {
                return batches_.makeDurable(batches);
              })) {}

// Closing before members are destroyed commits what is queued while batches_ still exists.
PostgresWriter::~PostgresWriter() { writer_.close(); }

void PostgresWriter::submit(RecordToStore record,
                            std::function<void(std::optional<std::int64_t>)> done) {
  // PostgreSQL's text holds no NUL character.
  if (holdsNul(record)) {
    logStoreError(kBackend, "a record holding a NUL character was refused");
    // A refused record never reaches the queue, so done runs at once on the caller's thread.
    done(std::nullopt);
    return;
  }
  writer_.submit(std::move(record), std::move(done));
}

void PostgresWriter::close() { writer_.close(); }
bool PostgresWriter::healthy() { return writer_.healthy(); }
std::size_t PostgresWriter::queued() const { return writer_.queued(); }
std::size_t PostgresWriter::capacity() const { return writer_.capacity(); }

// Called by the writer while it is idle.
bool PostgresWriter::checkWriter() {
  std::string why;
  if (batches_.ping(why)) return true;
  logStoreError(kBackend, "check: " + why);
  return false;
}

// Called by the writer while it fails.
bool PostgresWriter::reconnectWriter() {
  std::string why;
  if (batches_.ping(why)) {
    // A successful ping clears the flag, so the next outage is logged once again.
    reconnectLogged_ = false;
    return true;
  }
  // Once for each outage, not at every attempt.
  if (!reconnectLogged_) logStoreError(kBackend, "reconnect: " + why);
  reconnectLogged_ = true;
  return false;
}

}  // namespace netcheck::server
