// Times the store's side of the overview: schools() with and without each
// filter, on a filled store, 10 calls each after one warm-up.
// Usage: server_bench_schools URL
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "store/record_store.h"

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
    netcheck::server::SchoolQuery query;
  };
  std::vector<Case> cases = {{"all schools", {}},
                             {"verdict cross_carrier", {"cross_carrier", {}, {}}},
                             {"carrier 电信", {{}, "电信", {}}},
                             {"search 第12", {{}, {}, "第12"}}};
  for (const auto& c : cases) {
    std::vector<double> ms;
    std::size_t found = 0;
    for (int i = 0; i < 11; ++i) {
      auto start = std::chrono::steady_clock::now();
      found = store->schools(c.query).size();
      double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
      if (i > 0) ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("store schools(%s): %zu schools, min %.1f ms, median %.1f ms, max %.1f ms\n",
                c.label, found, ms.front(), ms[ms.size() / 2], ms.back());
  }
  store->close();
  return 0;
}
