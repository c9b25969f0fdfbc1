/*
 * Reads and writes the school list CSV. readSchoolList first checks that every byte is well-formed
 * UTF-8 and drops a BOM. It then parses RFC 4180 records and requires the header 学校代码,学校名称,地市,区县,
 * with an optional 别名 column. Each later record with the header's field count becomes a
 * ListedSchool with trimmed fields and '|'-split aliases. A record with another count becomes a
 * per-line refusal. An encoding error, parse error, empty file or wrong header makes the whole
 * file unreadable. writeSchoolList emits the same form with a BOM and CRLF line ends.
 */
#include "schoollist/school_list_csv.h"

#include <algorithm>

namespace netcheck::server {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kHeader[] = {"学校代码", "学校名称", "地市", "区县", "别名"};
// kHeader has a fifth entry for the optional 别名 column beyond these four.
constexpr std::size_t kRequiredColumns = 4;

// The offset of the first byte that does not belong to well-formed UTF-8
// (no overlong forms, no surrogates), or npos.
std::size_t firstInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // This is the range the byte after the lead must fall in. Lead E0 and F0 raise it to exclude
    // overlong forms, ED lowers it to exclude surrogates, and F4 lowers it to stay at or below
    // U+10FFFF. For example, ED A0 80 is refused at the ED.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    // A sequence cut short by the end of the text is reported at its lead byte.
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      // Only the first continuation byte uses the narrowed range; later ones are plain 80–BF.
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

// White space (spaces, tabs, line breaks) off both ends.
std::string trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

struct CsvRecord {
  int line = 0;  // where it starts
  std::vector<std::string> fields;
};

// RFC 4180 records; nullopt and `why` at a quote left open or stray text
// after a closing quote.
std::optional<std::vector<CsvRecord>> parseCsv(std::string_view text, std::string& why) {
  std::vector<CsvRecord> records;
  int line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    CsvRecord record{line, {}};
    std::string field;
    bool quotedField = false;
    for (;;) {
      // A quote opens a quoted field only as the field's first character; a quote later in an
      // unquoted field is kept as data.
      if (i < text.size() && text[i] == '"' && field.empty() && !quotedField) {
        quotedField = true;
        int opened = line;
        ++i;
        for (;;) {
          if (i >= text.size()) {
            why = "line " + std::to_string(opened) + ": a quoted field is not closed";
            return std::nullopt;
          }
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Line breaks inside a quoted field belong to it but still advance the count, so later
          // records report their true line.
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        // After the closing quote only a comma, CR, LF or the end may follow, so "ab"c is refused.
        if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
          why = "line " + std::to_string(line) + ": text after a closing quote";
          return std::nullopt;
        }
        continue;
      }
      // A field ends at a comma, an LF, a CRLF, a CR that is the last byte, or the end of the
      // text. A lone CR in mid-line stays in the field.
      if (i >= text.size() || text[i] == ',' || text[i] == '\n' ||
          (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
          (text[i] == '\r' && i + 1 == text.size())) {
        record.fields.push_back(std::move(field));
        field.clear();
        quotedField = false;
        if (i < text.size() && text[i] == ',') {
          ++i;
          continue;
        }
        if (i < text.size() && text[i] == '\r') ++i;
        if (i < text.size() && text[i] == '\n') {
          ++i;
          ++line;
        }
        break;
      }
      field += text[i++];
    }
    // A record of one empty field is a blank line and is dropped, so empty lines never count, and
    // neither does a line holding only "".
    bool blank = record.fields.size() == 1 && record.fields[0].empty();
    if (!blank) records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> splitAliases(const std::string& field) {
  std::vector<std::string> aliases;
  // A field of only white space gives no aliases rather than one empty alias. Otherwise each piece
  // is trimmed, so "a| |b" gives "a", "" and "b".
  if (trimmed(field).empty()) return aliases;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = field.find('|', start);
    // When bar is npos, bar - start stays large, so substr takes the rest of the field.
    aliases.push_back(trimmed(std::string_view(field).substr(start, bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return aliases;
}

std::string csvField(const std::string& text) {
  // A field is quoted only if it holds a comma, quote, CR or LF, and each quote inside is doubled:
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

SchoolListFile readSchoolList(std::string_view bytes) {
  SchoolListFile file;
  if (std::size_t bad = firstInvalidUtf8(bytes); bad != std::string_view::npos) {
    int line = 1 + static_cast<int>(std::count(bytes.begin(), bytes.begin() + bad, '\n'));
    file.unreadable = "not UTF-8 text (line " + std::to_string(line) +
                      "); a list saved by an older Excel is GBK: save it again as \"CSV UTF-8\"";
    return file;
  }
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  std::string why;
  std::optional<std::vector<CsvRecord>> records = parseCsv(bytes, why);
  if (!records) {
    file.unreadable = why;
    return file;
  }
  if (records->empty()) {
    file.unreadable = "the file is empty: it needs the header 学校代码,学校名称,地市,区县";
    return file;
  }
  const CsvRecord& header = records->front();
  std::size_t columns = header.fields.size();
  // The header must have four or five fields, each matching kHeader in order once trimmed. The BOM
  // is already gone, so the first cell compares cleanly.
  bool headerRight = columns == kRequiredColumns || columns == kRequiredColumns + 1;
  for (std::size_t c = 0; headerRight && c < columns; ++c) {
    headerRight = trimmed(header.fields[c]) == kHeader[c];
  }
  if (!headerRight) {
    file.unreadable = "line " + std::to_string(header.line) +
                      ": the header must be 学校代码,学校名称,地市,区县 with 别名 optionally after";
    return file;
  }
  for (std::size_t r = 1; r < records->size(); ++r) {
    const CsvRecord& record = (*records)[r];
    // Every data record needs exactly the header's count, so under a 别名 header even a school
    // without aliases needs a trailing empty field.
    if (record.fields.size() != columns) {
      file.refusals.push_back({record.line, std::to_string(record.fields.size()) +
                                                " fields where the header has " +
                                                std::to_string(columns)});
      continue;
    }
    ListedSchool school{trimmed(record.fields[0]),
                        trimmed(record.fields[1]),
                        trimmed(record.fields[2]),
                        trimmed(record.fields[3]),
                        {},
                        record.line};
    // Aliases are split from the untrimmed field, since splitAliases trims each piece itself.
    if (columns > kRequiredColumns) school.aliases = splitAliases(record.fields[4]);
    file.schools.push_back(std::move(school));
  }
  return file;
}

std::string writeSchoolList(const std::vector<ListedSchool>& schools) {
  // The 别名 column is written only when some school has aliases, so a list without any stays at
  // four columns.
  bool aliases = std::any_of(schools.begin(), schools.end(),
                             [](const ListedSchool& s) { return !s.aliases.empty(); });
  std::string out(kBom);
  out += "学校代码,学校名称,地市,区县";
  out += aliases ? ",别名\r\n" : "\r\n";
  for (const ListedSchool& s : schools) {
    out += csvField(s.code) + "," + csvField(s.name) + "," + csvField(s.city) + "," +
           csvField(s.district);
    if (aliases) {
      std::string joined;
      // Aliases are joined with '|', the separator splitAliases splits on when the list is read
      // back.
      for (const std::string& alias : s.aliases) joined += (joined.empty() ? "" : "|") + alias;
      out += "," + csvField(joined);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace netcheck::server
