// The console on Windows. A console gets UTF-16 (WriteConsoleW, ReadConsoleW),
// so Chinese shows and is read right whatever the console's code page; a
// pipe or file gets and gives bytes, the report's exact UTF-8.

#include <windows.h>

#include <algorithm>
#include <string>

#include "main/console_io.h"
#include "main/console_report.h"
#include "windows/text_conversion.h"

namespace netcheck {
namespace {

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void writeBytes(HANDLE handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void writeConsole(HANDLE handle, std::string_view text) {
  std::wstring wide = wideFromUTF8(text);
  std::wstring_view left(wide);
  // Older consoles refuse very large writes; a chunk never ends inside a
  // surrogate pair.
  constexpr std::size_t kChunk = 4096;
  while (!left.empty()) {
    std::size_t count = std::min(left.size(), kChunk);
    if (count < left.size() && IS_HIGH_SURROGATE(left[count - 1])) --count;
    DWORD written = 0;
    if (!WriteConsoleW(handle, left.data(), static_cast<DWORD>(count), &written, nullptr) ||
        written == 0) {
      return;
    }
    left.remove_prefix(written);
  }
}

// One line typed at the console, as UTF-16, with its line end.
std::wstring readConsoleLine(HANDLE handle) {
  std::wstring line;
  wchar_t chunk[1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(handle, chunk, 1024, &got, nullptr) || got == 0) return line;
    std::wstring_view part(chunk, got);
    std::size_t feed = part.find(L'\n');
    if (feed != std::wstring_view::npos) {
      line += part.substr(0, feed + 1);
      return line;
    }
    line += part;
  }
}

// One line of redirected input, as bytes, with its line feed.
std::string readByteLine(HANDLE handle) {
  std::string line;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, chunk, sizeof chunk, &got, nullptr) || got == 0) return line;
    std::string_view part(chunk, got);
    std::size_t feed = part.find('\n');
    if (feed != std::string_view::npos) {
      line += part.substr(0, feed + 1);
      return line;
    }
    line += part;
  }
}

}  // namespace

void writeOut(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  if (isConsole(out)) {
    writeConsole(out, text);
  } else {
    writeBytes(out, text);
  }
}

std::string readLine() {
  // As on the other systems, bytes past the line feed that arrive in the same
  // chunk are dropped: the run reads nothing after this line.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {};
  if (isConsole(in)) {
    // What an input method typed arrives as characters; a lone surrogate
    // (none is typed) would leave the name empty rather than malformed.
    return utf8FromWide(readConsoleLine(in)).value_or(std::string());
  }
  // A file or pipe: UTF-8, or else the ANSI code page (GBK on a Chinese Windows).
  return utf8FromInputBytes(readByteLine(in), GetACP());
}

void waitForEnterInOwnWindow() {
  // Started by a double click, the program is alone in a console that closes
  // with it; from cmd.exe or PowerShell the shell shares the console.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(in)) return;
  writeOut(kExitPrompt);
  readConsoleLine(in);
}

}  // namespace netcheck
