/*
 * Decides from a request header alone whether it must be refused. Host is checked first, then
 * Transfer-Encoding, and the first non-zero status is returned. Transfer-Encoding values are split
 * on commas across every field of that name, trimmed of spaces and tabs, and checked so that only
 * a single final chunked is accepted.
 */
#include "http/header_checks.h"

#include <boost/beast/core/string.hpp>
#include <string_view>
#include <vector>

namespace netcheck::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The codings of every Transfer-Encoding field in order, empty list
// elements left out.
std::vector<std::string_view> transferCodings(const http::request_header<>& header) {
  std::vector<std::string_view> codings;
  // Every Transfer-Encoding field is read, because one list of codings may be split over several
  // header lines. "gzip, , chunked" yields gzip and chunked.
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view coding = trimmed(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      // A piece with no comma after it is the last one, so rest becomes empty and the loop ends.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return codings;
}

int transferEncodingRefusal(const http::request_header<>& header) {
  if (header.find(http::field::transfer_encoding) == header.end()) return 0;
  // HTTP/1.0 has no transfer codings: its framing is not to be trusted.
  if (header.version() < 11) return 400;
  std::vector<std::string_view> codings = transferCodings(header);
  // Codings compare case-insensitively, so "Chunked" counts as chunked.
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return 400;  // chunked twice
  }
  // For example: "chunked" gives 0, "gzip, chunked" gives 501, and "chunked, chunked" gives 400
  // through the loop above.
  return codings.size() > 1 ? 501 : 0;
}

int hostRefusal(const http::request_header<>& header) {
  std::size_t hosts = header.count(http::field::host);
  if (hosts > 1) return 400;
  // An HTTP/1.0 request may leave out Host, but it may still not name it twice.
  if (hosts == 0 && header.version() >= 11) return 400;
  return 0;
}

}  // namespace

int headerRefusal(const http::request_header<>& header) {
  if (int status = hostRefusal(header)) return status;
  return transferEncodingRefusal(header);
}

}  // namespace netcheck::server
