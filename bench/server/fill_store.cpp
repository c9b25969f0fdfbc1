// Fills a store through its own insert path (summaries included) with
// RECORDS small records spread over SCHOOLS schools, for timing the overview.
// Usage: server_bench_fill URL SCHOOLS RECORDS
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "rules/carrier_table.h"
#include "rules/verdict.h"
#include "store/record_store.h"

namespace {

using netcheck::server::CarrierTable;

// C4Result texts, chosen per record by (n / schools + school * 3) % 8, so each school steps
// through all eight answers from its own starting point as its records accumulate.
const char* const kAnswers[] = {"218.0.0.189 (电信)",
                                "221.0.0.130 (联通)",
                                "112.0.0.139 (移动)",
                                "166.111.0.61 (教育网)",
                                "198.18.0.1 (移动)",
                                "解析失败: Timeout",
                                "218.0.0.1 (电信), 221.0.0.1 (联通)",
                                "203.0.113.9 (未知)"};
// Public addresses, chosen by (n / schools + school) % 5; the last one falls in no prefix of the
// carrier table built below.
const char* const kPublic[] = {"218.1.2.3", "221.4.5.6", "112.7.8.9", "166.111.1.1", "8.8.8.8"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: server_bench_fill URL SCHOOLS RECORDS\n");
    return 2;
  }
  long schools = std::atol(argv[2]);
  long total = std::atol(argv[3]);
  std::string why;
  auto store = netcheck::server::openStore(argv[1], why);
  if (!store) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // std::get expects parse to yield a CarrierTable; if it yields the other alternative, std::get
  // throws std::bad_variant_access and the program ends.
  auto table = std::get<CarrierTable>(CarrierTable::parse(
      "218.0.0.0/8,电信\n221.0.0.0/8,联通\n112.0.0.0/8,移动\n166.111.0.0/16,教育网\n", "fill"));

  std::mutex mutex;
  std::condition_variable changed;
  long inFlight = 0;
  long stored = 0;
  long refused = 0;
  constexpr long kWindow = 4000;  // below the store's queue capacity
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < total; ++n) {
    netcheck::server::RecordToStore r;
    long school = n % schools;
    std::string host = std::to_string(n % 250 + 1);
    r.peerIP = "198.51.100." + host;
    r.data.School = "第" + std::to_string(school) + "中学";
    r.data.LocalIP = "10.0.0." + host;
    r.data.PublicIP = kPublic[(n / schools + school) % 5];
    r.data.ConfiguredDNS = "10.0.0.1";
    r.data.InterfacesInfo = "eth0|10.0.0." + host + "|10.0.0.1";
    r.data.Routes = "default via 10.0.0.1 dev eth0\n10.0.0.0/24 dev eth0\n";
    r.data.OutboundIF = "eth0 (10.0.0." + host + ")";
    r.data.C4Result = kAnswers[(n / schools + school * 3) % 8];
    r.derived = netcheck::server::deriveFields(r.data, r.peerIP, table);
    {
      std::unique_lock lock(mutex);
      // Blocks until callbacks have brought the count of unanswered records below the window.
      changed.wait(lock, [&] { return inFlight < kWindow; });
      ++inFlight;
    }
    // The callback takes the same mutex because it may run on another thread; an empty id counts
    // as refused, and notify_all wakes whichever wait is pending.
    store->storeRecord(std::move(r), [&](std::optional<std::int64_t> id) {
      std::lock_guard lock(mutex);
      --inFlight;
      ++(id ? stored : refused);
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Waits for every callback before close, since each callback refers to the mutex and counters
    // on this stack.
    changed.wait(lock, [&] { return inFlight == 0; });
  }
  store->close();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stored %ld records (%ld refused) over %ld schools in %.1f s (%.0f records/s)\n",
              stored, refused, schools, seconds, static_cast<double>(stored) / seconds);
  return refused == 0 ? 0 : 1;
}
