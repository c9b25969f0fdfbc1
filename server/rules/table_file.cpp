/*
 * Reads table files and walks their lines. readTableFile appends the file in 64 KiB chunks under a
 * size cap. forEachTableLine numbers the lines, strips a BOM and a CR before LF, checks each
 * line's UTF-8, skips blanks and '#' comments, and hands the rest to a callback. The first
 * complaint from the callback ends the walk, prefixed with SOURCE:LINE.
 */
#include "rules/table_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace netcheck::server {

std::optional<std::string> readTableFile(const std::string& path, std::size_t maxBytes,
                                         std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return path + ": " + std::strerror(errno);
  char buffer[65536];
  for (;;) {
    std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    if (got == 0) break;
    text.append(buffer, got);
    // The cap is checked after every chunk, so reading stops soon after it is passed. `text` then
    // holds the partial content, since it is appended to and never cleared.
    if (text.size() > maxBytes) {
      std::fclose(file);
      return path + ": larger than " + std::to_string(maxBytes / (1024 * 1024)) + " MiB";
    }
  }
  bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may overwrite it.
  int error = errno;
  std::fclose(file);
  if (failed) return path + ": " + std::strerror(error);
  return std::nullopt;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> forEachTableLine(
    std::string_view text, std::string_view sourceName,
    const std::function<std::optional<std::string>(std::string_view line, int lineNumber)>&
        onLine) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  int lineNumber = 0;
  auto fail = [&](const std::string& what) {
    return std::string(sourceName) + ":" + std::to_string(lineNumber) + ": " + what;
  };
  while (!text.empty()) {
    ++lineNumber;
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The last line needs no newline, and a trailing newline adds no empty line because the loop
    // ends once the text is used up.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // UTF-8 is checked before trimming and comment skipping, so even a comment line with a bad
    // byte fails.
    if (!isValidUTF8(line)) return fail("not valid UTF-8");
    line = trimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto why = onLine(line, lineNumber)) return fail(*why);
  }
  return std::nullopt;
}

}  // namespace netcheck::server
