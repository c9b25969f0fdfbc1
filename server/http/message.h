#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ip_address.h"

namespace netcheck::server {

// A request as the handlers see it: whole, with the client address already
// decided (X-Forwarded-For from trusted proxies only).
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  IPAddress peer;      // the TCP peer
  IPAddress client;    // the client address
  // Came over HTTPS: the listener is TLS, or a trusted proxy in front of a
  // plain-HTTP listener says `X-Forwarded-Proto: https`.
  bool overHttps = false;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The path without the query.
  std::string_view path() const;
  // The value of a query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
};

// The next piece of a body that is made while it is sent: the text to send,
// the empty text at its end, or nullopt when making it failed. The pieces
// are asked for one at a time, each after the last one was written, on the
// transport's pool for blocking work.
using BodySource = std::function<std::optional<std::string>()>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When set, the body is `bodySource`'s pieces instead, sent chunked, so
  // that a large one is never held whole. A failed piece cuts the
  // connection, so the client sees the body end early, never a short body
  // that looks whole.
  BodySource bodySource = nullptr;
  // With `bodySource`: the pieces make exactly this many bytes, sent with
  // Content-Length instead of chunked (a file, whose Range answers need
  // it). Pieces that end early or run over cut the connection.
  std::optional<std::uint64_t> bodyLength = std::nullopt;

  void set(std::string name, std::string value);
};

// A handler answers exactly once, now or later, from any thread.
using Reply = std::function<void(HttpResponse)>;
using Handler = std::function<void(const HttpRequest&, Reply)>;

}  // namespace netcheck::server
