// The log lines as a JSON library would write them, cut to fit a line,
// and the writer thread: whole lines, never a wait, drops counted and said.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log/log_line.h"
#include "log/logger.h"

namespace netcheck::testing {
namespace {

using namespace std::chrono_literals;
using server::kMaxLogLine;

// Tests the log-line formatting and the background Logger. The escaping function must match
// nlohmann::json's own output byte for byte, and must cut at a character boundary within a byte
// limit. Request and event lines are parsed back to check key order, number format, and that an
// oversized field is cut while the line stays valid JSON under kMaxLogLine. The Logger tests write
// into a Pipe whose read end is non-blocking, and linesOf splits what arrived into newline-ended
// lines. Those lines are checked for wholeness, per-thread order, drop counts and the cut of an
// overlong line.
std::string asJson(std::string_view text) {
  std::string out;
  // A limit of 1 MiB is far above every case's text, so nothing is ever cut here and only the
  // escaping is compared.
  server::appendJsonString(out, text, 1 << 20);
  return out;
}

// What the library writes: the form the log had when it was made with it.
std::string libraryJson(std::string_view text) {
  // No indentation and ensure_ascii false keep non-ASCII as raw UTF-8, and the replace handler
  // turns invalid UTF-8 into U+FFFD instead of throwing; appendJsonString must produce exactly
  // this.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

// The library is the reference for every case; cases with a non-empty expected also pin the exact
// bytes, so a shared mistake in both would still be caught there.
TEST(LogLineTest, EscapingIsTheLibrarysByteForByte) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "/api/ip", R"("/api/ip")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"Chinese", "北京市第一中学", "\"北京市第一中学\""},
      {"four bytes", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong three", "\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::string()},
      {"cut sequence then ASCII", "\xE4\xB8z", "\"\xEF\xBF\xBDz\""},
      {"cut sequence at the end", "x\xE4\xB8", "\"x\xEF\xBF\xBD\""},
      {"F5 and FF", "\xF5\xFF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"quote after a cut sequence", "\xE4\"", "\"\xEF\xBF\xBD\\\"\""},
      {"mixed", "\xE4\xB8\xAD\xE4\n\x80\"", std::string()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asJson(c.text), libraryJson(c.text)) << c.name;
    // An empty expected means no fixed spelling is given for that case, and only the equality with
    // the library is checked.
    if (!c.expected.empty()) {
      EXPECT_EQ(asJson(c.text), c.expected) << c.name;
    }
  }
}

// maxBytes counts the whole result, both quotes included: "abcdef" in 5 leaves 3 content bytes,
// giving abc; a two-character string of three-byte characters in 6 or 7 leaves 4 or 5 bytes, room
// for one character only.
TEST(LogLineTest, AStringThatDoesNotFitIsCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"abcdef", 5, R"("abc")"},
      {"中文", 6, "\"中\""},  // 3 + 2 quotes fit, the second character does not
      {"中文", 7, "\"中\""},
      {"a\"b", 4, R"("a")"},  // the escape is not split
      {"abc", 2, R"("")"},
  };
  // In the escaped-quote case, 4 bytes leave 2 for content: the a fits, the two-byte escape does
  // not, so no lone backslash is left behind.
  for (const Case& c : cases) {
    std::string out;
    server::appendJsonString(out, c.text, c.maxBytes);
    EXPECT_EQ(out, c.expected) << c.text << " in " << c.maxBytes;
    // The cut result must never exceed the limit, checked for every case, including the one that
    // leaves only the two quotes.
    EXPECT_LE(out.size(), c.maxBytes);
  }
}

TEST(LogLineTest, RequestLineHasTheShapeAndFitsALine) {
  server::RequestLogEntry entry;
  entry.client = "2001:db8::1";
  entry.method = "POST";
  entry.path = "/api/client_submit";
  entry.status = 201;
  entry.bytes = 42;
  entry.milliseconds = 12.34567;
  std::string line = server::requestLogLine(entry);
  // ordered_json keeps keys in the order they appear in the text, so the collected keys show the
  // order requestLogLine writes them in.
  auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "client", "method", "path", "status", "bytes",
                                            "ms"}));
  EXPECT_EQ(parsed["client"], "2001:db8::1");
  EXPECT_EQ(parsed["status"], 201);
  EXPECT_EQ(parsed["bytes"], 42);
  // ms is rounded to three decimals: 12.34567 becomes 12.346.
  EXPECT_DOUBLE_EQ(parsed["ms"].get<double>(), 12.346);
  // Only the length is checked, since the time comes from the clock when the line is made.
  EXPECT_EQ(parsed["time"].get<std::string>().size(), 24u);  // 2026-01-02T03:04:05.678Z

  struct Milliseconds {
    double value;
    std::string text;
  } numbers[] = {{3, "3.0"}, {0.0004, "0.0"}, {0.5, "0.5"}, {12.3456, "12.346"}, {1500, "1500.0"}};
  for (const auto& n : numbers) {
    entry.milliseconds = n.value;
    line = server::requestLogLine(entry);
    // Matching the closing brace right after the number also proves ms is the last key while cut
    // is unset.
    EXPECT_NE(line.find(",\"ms\":" + n.text + "}"), std::string::npos) << line;
  }

  // A long path (in characters of three bytes) is cut; the line stays whole JSON.
  entry.path = "/" + std::string(3000, 'a');
  // The path is 1 + 3000 ASCII bytes followed by 3000 bytes of three-byte characters, and the
  // method adds 500 bytes more.
  for (int i = 0; i < 1000; ++i) entry.path += "中";
  entry.method = std::string(500, 'M');
  // cut is set by the caller and must show up as a true "cut" field in the line.
  entry.cut = true;
  line = server::requestLogLine(entry);
  EXPECT_LT(line.size(), kMaxLogLine);
  parsed = nlohmann::json::parse(line);
  std::string path = parsed["path"];
  // Keeping more than 3000 bytes means the cut fell inside the three-byte part, and the prefix
  // comparison below shows only the tail was dropped.
  EXPECT_GT(path.size(), 3000u);
  EXPECT_EQ(entry.path.compare(0, path.size(), path), 0);
  EXPECT_EQ(parsed["cut"], true);
  // status comes after path, so the fields following the cut one are still present.
  EXPECT_EQ(parsed["status"], 201);
}

TEST(LogLineTest, EventLineCutsALongValueAndKeepsTheOthers) {
  std::string line = server::eventLogLine(
      "store_error", {{"backend", "sqlite"}, {"error", std::string(10000, 'e')}, {"n", "7"}});
  // The 10000-byte error value is cut to fit, yet more than 1000 bytes of it are kept, and the
  // fields before and after it survive.
  EXPECT_LT(line.size(), kMaxLogLine);
  auto parsed = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(parsed["event"], "store_error");
  EXPECT_EQ(parsed["backend"], "sqlite");
  EXPECT_EQ(parsed["n"], "7");
  EXPECT_GT(parsed["error"].get<std::string>().size(), 1000u);

  line = server::eventLogLine("listening", {{"address", "127.0.0.1:8443"}, {"tls", "yes"}});
  parsed = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(parsed["address"], "127.0.0.1:8443");
  // Four keys: event, the two given fields, and one more that eventLogLine adds on its own.
  EXPECT_EQ(parsed.size(), 4u);
}

// A pipe the test reads; non-blocking so that a test never hangs on it.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    // Only the read end is non-blocking, so read returns at once when empty; the write end stays
    // blocking, so the Logger's writer can stall on a full pipe.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Everything there now, waiting up to `limit` for the first byte.
  std::string readAvailable(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads in 64 KiB chunks and keeps going while data comes, so one call drains everything
    // written so far.
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // limit bounds only the wait for the first byte: once something was read, the first empty
      // read ends the call; any failed read is treated like an empty pipe.
      if (!out.empty() || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(5ms);
    }
  }
  int fds[2] = {-1, -1};
};

// Only newline-ended lines are returned; a trailing piece without a newline is left out, so a line
// still being written is never counted.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(LoggerTest, LinesFromManyThreadsComeOutWholeAndInOrderPerThread) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::string all;
  {
    // 2000 lines of about 3008 bytes each come to about 6 MB, under the 8 MiB buffer, so none is
    // dropped.
    server::Logger logger(pipe.fds[1], 8 << 20);  // room for every line: none dropped
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLines; ++i) {
          // Longer than a pipe's atomic write, so only the writer keeps them apart.
          logger.submit(std::to_string(t) + " " + std::to_string(i) + " " +
                        std::string(3000, static_cast<char>('a' + t)));
        }
      });
    }
    // The reader drains the pipe while the threads submit; without it the pipe would fill, the
    // writer would block, and lines would be dropped.
    std::thread reader([&] {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      // Stops at 2000 newlines or after 20 s, so a lost line fails the count check below instead
      // of hanging.
      while (std::count(all.begin(), all.end(), '\n') < kThreads * kLines &&
             std::chrono::steady_clock::now() < deadline) {
        all += pipe.readAvailable(100ms);
      }
    });
    for (auto& thread : threads) thread.join();
    // flush gets 10 s and must succeed before the reader is joined, so that every line can reach
    // the pipe.
    EXPECT_TRUE(logger.flush(10s));
    reader.join();
    EXPECT_EQ(logger.dropped(), 0u);
  }
  auto lines = linesOf(all);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    // The leading digit is the thread number; one digit suffices while kThreads is at most 10.
    int t = line[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Each thread's counter must go up by one line after line, which shows per-thread order and
    // that no line was lost or mixed into another.
    std::string prefix = std::to_string(t) + " " + std::to_string(next[t]++) + " ";
    ASSERT_EQ(line, prefix + std::string(3000, static_cast<char>('a' + t)));
  }
}

TEST(LoggerTest, AFullBufferDropsAndCountsWithoutWaitingThenSaysSo) {
  Pipe pipe;
  // A 16 KiB buffer against 20000 lines of 201 bytes each, about 4 MB, which is far more than the
  // pipe and the buffer can hold together.
  server::Logger logger(pipe.fds[1], 16 * 1024);
  // Nobody reads: the pipe fills, the writer thread blocks in write(2),
  // the buffer fills, and then every further line is dropped at once.
  auto start = std::chrono::steady_clock::now();
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) logger.submit(std::string(200, 'x'));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Finishing in under 2 s shows that submit returns at once when the buffer is full instead of
  // waiting for the writer.
  EXPECT_LT(took, 2.0);
  std::uint64_t dropped = logger.dropped();
  EXPECT_GT(dropped, 10000u);
  // Some lines must have fit into the pipe and the buffer, so fewer than all of them are dropped.
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Counts are written as JSON strings; reading stops once the notice whose total equals the final
  // drop count has arrived.
  std::string last = "\"total\":\"" + std::to_string(dropped) + "\"}\n";
  while (text.find(last) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    text += pipe.readAvailable(100ms);
  }
  // While the pipe was filling, the writer may have said an earlier count
  // already: the counts add up to the total, the last one says it.
  std::uint64_t said = 0;
  std::uint64_t total = 0;
  std::uint64_t written = 0;
  // Each line is either one of the submitted lines or a drop notice; the notices' counts are
  // summed, and the last total seen is kept.
  for (const std::string& line : linesOf(text)) {
    if (line.find("log_lines_dropped") == std::string::npos) {
      EXPECT_EQ(line, std::string(200, 'x'));
      ++written;
      continue;
    }
    auto parsed = nlohmann::json::parse(line);
    said += std::stoull(parsed["count"].get<std::string>());
    total = std::stoull(parsed["total"].get<std::string>());
  }
  EXPECT_EQ(said, dropped);
  EXPECT_EQ(total, dropped);
  // Written lines plus dropped lines must equal all submitted lines, so no line is lost without
  // being counted.
  EXPECT_EQ(written, kLines - dropped);
}

TEST(LoggerTest, AnOverlongLineIsCut) {
  Pipe pipe;
  server::Logger logger(pipe.fds[1], 1 << 16);
  logger.submit(std::string(10000, 'y'));
  EXPECT_TRUE(logger.flush(10s));
  std::string text = pipe.readAvailable(5s);
  // The 10000-byte line is cut to kMaxLogLine - 1 bytes, so with its newline it takes exactly
  // kMaxLogLine bytes.
  EXPECT_EQ(text, std::string(kMaxLogLine - 1, 'y') + "\n");
}

}  // namespace
}  // namespace netcheck::testing
