#include "store/group_commit_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "store_test_helpers.h"

namespace netcheck::testing {
namespace {

using server::GroupCommitWriter;
using server::PendingRecord;

// Waits (boundedly) for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::int64_t> submitAndWait(GroupCommitWriter& writer) {
  auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
  std::future<std::optional<std::int64_t>> future = answer->get_future();
  writer.submit({}, [answer](std::optional<std::int64_t> id) { answer->set_value(id); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
  return future.get();
}

// A callback that throws (the caller's reply failing) costs that answer
// only: the writer answers the others and goes on.
TEST(GroupCommitWriterTest, AnAnswerThatThrowsEndsInTheWriterNotTheProcess) {
  std::int64_t next = 1;
  GroupCommitWriter writer(
      "test", {},
      [&](const std::vector<PendingRecord>& batch) {
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < batch.size(); ++i) ids.push_back(next++);
        return std::optional(ids);
      },
      [] { return true; }, [] { return true; });
  writer.submit({}, [](std::optional<std::int64_t>) { throw std::runtime_error("reply failed"); });
  writer.submit({}, [](std::optional<std::int64_t>) { throw 1; });
  std::optional<std::int64_t> id = submitAndWait(writer);
  ASSERT_TRUE(id.has_value());
  EXPECT_GE(*id, 1);
  EXPECT_TRUE(writer.healthy());
}

// The idle writer checks the store: a failing check makes it unhealthy at
// once and refuses records until a recovery succeeds; a check that throws
// counts as failed.
TEST(GroupCommitWriterTest, AFailingCheckIsSeenWithoutAnyRecordAndRecoveryClearsIt) {
  std::atomic<int> checkMode{0};  // 0 answers, 1 fails, 2 throws
  std::atomic<bool> recoverable{false};
  GroupCommitWriter writer(
      "test", {},
      [](const std::vector<PendingRecord>& batch) {
        return std::optional(std::vector<std::int64_t>(batch.size(), 7));
      },
      [&] { return recoverable.load(); },
      [&]() -> bool {
        if (checkMode.load() == 2) throw std::invalid_argument("stoll");
        return checkMode.load() == 0;
      });
  EXPECT_TRUE(writer.healthy());
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    recoverable = false;
    checkMode = mode;
    EXPECT_TRUE(eventually([&] { return !writer.healthy(); }));
    EXPECT_FALSE(submitAndWait(writer).has_value());
    checkMode = 0;
    recoverable = true;
    EXPECT_TRUE(eventually([&] { return writer.healthy(); }));
    EXPECT_EQ(submitAndWait(writer), std::optional<std::int64_t>(7));
  }
}


// With a sync stage, a record is answered only once a sync that began after
// its commit has succeeded; the writer commits the next batches meanwhile. A
// sync that fails (or throws) refuses every record it was to make durable,
// and the writer is unhealthy until it has recovered.
TEST(GroupCommitWriterTest, RecordsAreAnsweredOnlyAfterASyncThatFollowsTheirCommit) {
  std::mutex mutex;
  std::int64_t committed = 0;     // records committed so far
  std::int64_t durable = 0;       // of those, made durable by a sync
  std::atomic<int> syncMode{0};   // 0 succeeds, 1 fails, 2 throws
  std::atomic<bool> slowSync{true};
  std::atomic<int> syncs{0};
  GroupCommitWriter writer(
      "test", writerOptions(1000, 4, nullptr),
      [&](const std::vector<PendingRecord>& batch) {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < batch.size(); ++i) ids.push_back(++committed);
        return std::optional(ids);
      },
      [] { return true; }, [] { return true; },
      [&]() -> bool {
        std::int64_t upTo;
        {
          std::lock_guard lock(mutex);
          upTo = committed;
        }
        ++syncs;
        if (slowSync.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (syncMode.load() == 2) throw std::bad_alloc();
        if (syncMode.load() == 1) return false;
        std::lock_guard lock(mutex);
        durable = std::max(durable, upTo);
        return true;
      });
  std::atomic<int> early{0};
  std::atomic<int> answered{0};
  for (int i = 0; i < 40; ++i) {
    writer.submit({}, [&](std::optional<std::int64_t> id) {
      std::lock_guard lock(mutex);
      if (!id || *id > durable) ++early;
      ++answered;
    });
  }
  ASSERT_TRUE(eventually([&] { return answered.load() == 40; }));
  EXPECT_EQ(early.load(), 0);
  // Batches of 4 committed while a sync of 50 ms ran: fewer syncs than batches.
  EXPECT_LT(syncs.load(), 10);
  EXPECT_TRUE(writer.healthy());

  slowSync = false;
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    syncMode = mode;
    EXPECT_FALSE(submitAndWait(writer).has_value());
    syncMode = 0;
    EXPECT_TRUE(eventually([&] { return writer.healthy(); }));
    std::optional<std::int64_t> id = submitAndWait(writer);
    ASSERT_TRUE(id.has_value());
    EXPECT_GT(*id, 40);
  }
  writer.close();
  EXPECT_FALSE(submitAndWait(writer).has_value());  // refused once closed
}

// A sync that tells batch by batch: a batch it finds not durable is refused
// and the others are answered with their ids, and the store stays healthy; a
// sync that cannot tell refuses them all and counts the store as failing.
TEST(GroupCommitWriterTest, ASyncThatTellsBatchByBatchRefusesOnlyTheBatchesItLost) {
  std::mutex mutex;
  std::int64_t next = 0;
  std::vector<std::vector<std::int64_t>> seen;  // the ids each sync was given, flattened
  std::atomic<bool> canTell{true};
  std::atomic<std::int64_t> lostFirstId{-1};  // the batch starting there is lost
  server::StoreOptions oneABatch;
  oneABatch.maxBatch = 1;
  GroupCommitWriter writer(
      "test", oneABatch,
      [&](const std::vector<PendingRecord>& batch) {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < batch.size(); ++i) ids.push_back(++next);
        return std::optional(ids);
      },
      [] { return true; }, [] { return true; },
      GroupCommitWriter::SyncEach(
          [&](const std::vector<const std::vector<std::int64_t>*>& batches)
              -> std::optional<std::vector<bool>> {
            if (!canTell.load()) return std::nullopt;
            std::vector<bool> durable;
            std::lock_guard lock(mutex);
            for (const std::vector<std::int64_t>* ids : batches) {
              seen.push_back(*ids);
              durable.push_back(ids->front() != lostFirstId.load());
            }
            return durable;
          }));
  lostFirstId = 2;
  EXPECT_EQ(submitAndWait(writer), std::optional<std::int64_t>(1));
  EXPECT_EQ(submitAndWait(writer), std::nullopt);  // its batch was lost
  EXPECT_TRUE(writer.healthy());
  EXPECT_EQ(submitAndWait(writer), std::optional<std::int64_t>(3));
  {
    std::lock_guard lock(mutex);
    std::vector<std::vector<std::int64_t>> expected = {{1}, {2}, {3}};
    EXPECT_EQ(seen, expected);
  }
  canTell = false;
  EXPECT_EQ(submitAndWait(writer), std::nullopt);
  canTell = true;
  EXPECT_TRUE(eventually([&] { return writer.healthy(); }));
  EXPECT_EQ(submitAndWait(writer), std::optional<std::int64_t>(5));
}

}  // namespace
}  // namespace netcheck::testing
