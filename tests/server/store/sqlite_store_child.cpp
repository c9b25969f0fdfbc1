// Stores sample records into an SQLite store from several threads and
// writes "ID N" on standard output for each one the store acknowledged, N
// being the sampleRecord number, until it is killed. The durability test
// kills it with SIGKILL.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sample_records.h"
#include "store/record_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s sqlite:PATH\n", argv[0]);
    return 2;
  }
  std::string why;
  std::unique_ptr<netcheck::server::RecordStore> store = netcheck::server::openStore(argv[1], why);
  if (!store) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::atomic<int> next{0};
  std::atomic<int> inFlight{0};
  std::vector<std::thread> threads;
  // Bounded: the test kills the process long before the last record.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        while (inFlight.load() > 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int n = next++;
        ++inFlight;
        store->storeRecord(netcheck::testing::sampleRecord(n), [n, &inFlight](auto id) {
          if (id) {
            std::string line = std::to_string(*id) + " " + std::to_string(n) + "\n";
            // One write per line: the line is whole in the pipe or absent.
            if (write(1, line.data(), line.size()) < 0) _exit(1);
          }
          --inFlight;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  store->close();
  return 0;
}
