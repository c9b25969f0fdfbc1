// Times the store's side of the overview on a filled store: for each case
// the totals of the matching schools and one page of them in the case's
// order, as the overview asks; then pages of the data API. 10 calls each
// after one warm-up.
// Usage: server_bench_schools URL
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "store/record_store.h"

namespace {

using netcheck::server::SchoolOrder;
using netcheck::server::SchoolQuery;

SchoolQuery query(std::optional<std::string> verdict, std::optional<std::string> carrier,
                  std::optional<std::string> search, SchoolOrder order, int limit,
                  std::int64_t offset = 0) {
  SchoolQuery q;
  q.verdict = std::move(verdict);
  q.carrier = std::move(carrier);
  q.search = std::move(search);
  q.order = order;
  q.limit = limit;
  q.offset = offset;
  return q;
}

template <typename Call>
void timeCase(const char* label, Call call) {
  std::vector<double> ms;
  std::size_t found = 0;
  for (int i = 0; i < 11; ++i) {
    auto start = std::chrono::steady_clock::now();
    found = call();
    double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("store %s: %zu schools, min %.1f ms, median %.1f ms, max %.1f ms\n", label, found,
              ms.front(), ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: server_bench_schools URL\n");
    return 2;
  }
  std::string why;
  auto store = netcheck::server::openStore(argv[1], why);
  if (!store) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  struct Case {
    const char* label;
    SchoolQuery query;
  };
  const Case overview[] = {
      {"overview, ranked", query({}, {}, {}, SchoolOrder::kTrouble, 100)},
      {"overview, ranked, page 500", query({}, {}, {}, SchoolOrder::kTrouble, 100, 49900)},
      {"overview, verdict cross_carrier",
       query("cross_carrier", {}, {}, SchoolOrder::kTrouble, 100)},
      {"overview, carrier 电信", query({}, "电信", {}, SchoolOrder::kTrouble, 100)},
      {"overview, search 第12", query({}, {}, "第12", SchoolOrder::kTrouble, 100)},
      {"overview, by name", query({}, {}, {}, SchoolOrder::kName, 100)},
      {"overview, by records", query({}, {}, {}, SchoolOrder::kRecords, 100)},
      {"overview, by last seen", query({}, {}, {}, SchoolOrder::kLastSeen, 100)},
  };
  for (const Case& c : overview) {
    timeCase(c.label, [&] {
      auto totals = store->schoolTotals(c.query);
      return store->schools(c.query).size() + (totals ? 0 : 1000000000);
    });
  }
  // The data API: a first page of 1,000 (one more asked, as the API does)
  // and the page after the 50th thousand.
  SchoolQuery first = query({}, {}, {}, SchoolOrder::kLastSeen, 1001);
  timeCase("api page of 1000", [&] { return store->schools(first).size(); });
  SchoolQuery later = query({}, {}, {}, SchoolOrder::kLastSeen, 1, 49999);
  auto after = store->schools(later);
  if (!after.empty()) {
    first.after = netcheck::server::keysetOf(after[0]);
    timeCase("api page of 1000 after 50000", [&] { return store->schools(first).size(); });
  }
  store->close();
  return 0;
}
