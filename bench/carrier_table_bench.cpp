// Load time and lookup rate of the carrier prefix table at the size of a
// real one: a generated table of 50,000 lines (IPv4 /8 to /24 and IPv6 /20
// to /48, nested as real allocations are), looked up with random addresses
// of which about half fall inside the table.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rules/carrier_table.h"

namespace {

using netcheck::IPAddress;
using netcheck::server::CarrierTable;
using Clock = std::chrono::steady_clock;

// Distinct lines in the generated table; generateTable keeps drawing until this many lines are
// unique.
constexpr int kLines = 50'000;
constexpr int kV6Share = 5;  // one line in kV6Share is IPv6
// Addresses drawn in main and split by family afterwards, so the IPv6 share follows the table's
// prefixes.
constexpr int kLookups = 2'000'000;
// Each timing is repeated this many times and reported as its median.
constexpr int kRounds = 5;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This thread's CPU time: on a shared machine wall time also counts the
// time other processes held the cores.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Sorts a copy and takes the upper middle for even counts; with 5 rounds that is index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long peakRSSKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the process's peak so far, in kilobytes on Linux, so a later reading can never be
  // lower.
  return usage.ru_maxrss;
}

// Builds CSV text of one comment line and kLines distinct "prefix/length,carrier" lines, with host
// bits below the length cleared so each prefix is a network.
std::string generateTable(std::mt19937& random) {
  const char* carriers[] = {"移动", "电信", "联通", "教育网"};
  std::set<std::string> seen;
  std::string text = "# generated carrier table\n";
  while (static_cast<int>(seen.size()) < kLines) {
    std::string line;
    if (seen.size() % kV6Share == 0) {
      // 2400::/12 to 240f::/16 and the like, lengths 20 to 48.
      int length = 20 + static_cast<int>(random() % 29);
      // A first byte of 0x24 and a second byte of 0 to 15 keep every IPv6 prefix in 2400::/12.
      // Bytes 2 to 5 are random and the rest start at zero.
      std::array<std::uint8_t, 16> b{0x24, static_cast<std::uint8_t>(random() % 16)};
      for (int i = 2; i < 6; ++i) b[i] = static_cast<std::uint8_t>(random());
      // Clears every bit from `length` on; for example, length 20 keeps bytes 0 and 1 and the high
      // nibble of byte 2.
      for (int bit = length; bit < 128; ++bit) b[bit / 8] &= ~(0x80 >> (bit % 8));
      line = netcheck::ipText(IPAddress::v6(b)) + "/" + std::to_string(length);
    } else {
      // Mostly /16 to /22, some /8 to /15 and /23 to /24, in 1.0.0.0 to 223.x.
      int pick = static_cast<int>(random() % 100);
      // 5 lines in 100 get /8 to /15, 85 get /16 to /22, and 10 get /23 or /24.
      int length = pick < 5    ? 8 + static_cast<int>(random() % 8)
                   : pick < 90 ? 16 + static_cast<int>(random() % 7)
                               : 23 + static_cast<int>(random() % 2);
      // First octet 1 to 223, with the other 24 bits random.
      std::uint32_t value = (1 + random() % 223) << 24 | (random() & 0xffffff);
      // Keeps the top `length` bits; for example, /20 gives the mask 0xfffff000. The zero case
      // avoids a shift by 32, which C++ leaves undefined.
      value &= length == 0 ? 0 : ~0u << (32 - length);
      std::array<std::uint8_t, 4> b{
          static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
      line = netcheck::ipText(IPAddress::v4(b)) + "/" + std::to_string(length);
    }
    // A repeated line is dropped before a carrier is drawn, so duplicates never count toward
    // kLines.
    if (!seen.insert(line).second) continue;
    text += line + "," + carriers[random() % 4] + "\n";
  }
  return text;
}

// Median lookups per second by wall time and by thread CPU time, and how many inputs of a round
// the table knew.
struct Rate {
  double perWallSecond = 0;
  double perCPUSecond = 0;
  std::size_t known = 0;
};

// Median rates over the rounds.
template <typename Lookup>
Rate lookupRate(const std::vector<Lookup>& inputs, const CarrierTable& table) {
  std::vector<double> wall;
  std::vector<double> cpu;
  Rate rate;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    std::size_t hits = 0;
    // Counts results other than the table's unknown answer. Lookup is IPAddress or std::string, so
    // both lookup forms are timed.
    for (const auto& input : inputs) hits += table.lookup(input) != "未知";
    auto n = static_cast<double>(inputs.size());
    cpu.push_back(n / (cpuSeconds() - cpuStart));
    wall.push_back(n / secondsSince(start));
    // The same inputs give the same hits each round, so the last round's count stands.
    rate.known = hits;
  }
  rate.perWallSecond = median(wall);
  rate.perCPUSecond = median(cpu);
  return rate;
}

}  // namespace

int main() {
  // A fixed seed gives the same table and addresses on every run.
  std::mt19937 random(8);
  std::string text = generateTable(random);
  std::string path = "/tmp/netcheck-carrier-bench-" + std::to_string(getpid()) + ".csv";
  // load() reads a file, so the text is written once; the process id keeps concurrent runs from
  // sharing a file.
  std::ofstream(path, std::ios::binary) << text;

  // Peak before any table exists, to compare with the peak after the parse and load rounds.
  long rssBefore = peakRSSKilobytes();
  std::vector<double> parseTimes;
  std::vector<double> parseCPU;
  std::vector<double> loadTimes;
  std::vector<double> loadCPU;
  std::size_t prefixes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    auto parsed = CarrierTable::parse(text, "generated.csv");
    parseCPU.push_back(cpuSeconds() - cpuStart);
    parseTimes.push_back(secondsSince(start));
    // std::get throws if parse gave an error message instead of a table.
    prefixes = std::get<CarrierTable>(parsed).prefixes().size();
    start = Clock::now();
    cpuStart = cpuSeconds();
    auto loaded = CarrierTable::load(path);
    loadCPU.push_back(cpuSeconds() - cpuStart);
    loadTimes.push_back(secondsSince(start));
    if (!std::holds_alternative<CarrierTable>(loaded)) {
      std::fprintf(stderr, "%s\n", std::get<std::string>(loaded).c_str());
      std::remove(path.c_str());
      return 1;
    }
  }
  // The table for the lookups is loaded once more, and the file is removed only after that.
  auto table = std::get<CarrierTable>(CarrierTable::load(path));
  long rssAfter = peakRSSKilobytes();
  std::remove(path.c_str());

  // Addresses: half inside a prefix of the table (its network with random
  // host bits), half random.
  std::vector<IPAddress> v4;
  std::vector<IPAddress> v6;
  const auto& all = table.prefixes();
  for (int i = 0; i < kLookups; ++i) {
    // The base prefix is chosen uniformly among the table's prefixes, so the v4/v6 mix follows the
    // table.
    const auto& base = all[random() % all.size()];
    IPAddress a = base.prefix.network;
    int size = a.isV6 ? 16 : 4;
    // Even i flips random bits only below the prefix length, so the address stays inside the
    // prefix. Odd i randomises every bit, so it usually falls outside the table.
    for (int bit = i % 2 == 0 ? base.prefix.length : 0; bit < size * 8; ++bit) {
      if (random() & 1) a.bytes[bit / 8] ^= 0x80 >> (bit % 8);
    }
    (a.isV6 ? v6 : v4).push_back(a);
  }
  std::vector<std::string> v4Texts;
  // Text lookups are capped at the first 500,000 IPv4 addresses.
  for (std::size_t i = 0; i < v4.size() && i < 500'000; ++i)
    v4Texts.push_back(netcheck::ipText(v4[i]));

  Rate v4Rate = lookupRate(v4, table);
  Rate v6Rate = lookupRate(v6, table);
  Rate textRate = lookupRate(v4Texts, table);

  std::printf("table: %d lines, %zu bytes, %zu prefixes\n", kLines, text.size(), prefixes);
  std::printf("parse from memory: wall median %.1f ms (min %.1f), CPU median %.1f ms\n",
              median(parseTimes) * 1e3,
              *std::min_element(parseTimes.begin(), parseTimes.end()) * 1e3,
              median(parseCPU) * 1e3);
  std::printf("load from file:    wall median %.1f ms (min %.1f), CPU median %.1f ms\n",
              median(loadTimes) * 1e3, *std::min_element(loadTimes.begin(), loadTimes.end()) * 1e3,
              median(loadCPU) * 1e3);
  // A round's parsed and loaded tables are alive together, so the peak holds at most two tables.
  std::printf("peak RSS: %ld KB before the tables, %ld KB after (two tables alive at most)\n",
              rssBefore, rssAfter);
  auto show = [](const char* what, const Rate& r, std::size_t n) {
    std::printf("%-22s %.2f M/s wall, %.2f M/s per CPU second (%zu addresses, %zu known)\n", what,
                r.perWallSecond / 1e6, r.perCPUSecond / 1e6, n, r.known);
  };
  show("IPv4 lookups:", v4Rate, v4.size());
  show("IPv6 lookups:", v6Rate, v6.size());
  show("IPv4 text lookups:", textRate, v4Texts.size());
  return 0;
}
