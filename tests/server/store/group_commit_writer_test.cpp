#include "store/group_commit_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace netcheck::testing
