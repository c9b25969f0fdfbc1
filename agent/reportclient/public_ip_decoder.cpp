#include "reportclient/public_ip_decoder.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {
namespace {

using Json = nlohmann::json;

// A member name that means "ip": only ASCII letters fold, so no other key
// (Unicode look-alikes included) matches.
bool isIPMemberName(std::string_view key) {
  auto folded = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return key.size() == 2 && folded(key[0]) == 'i' && folded(key[1]) == 'p';
}

// Reads SAX events of the first JSON value and keeps the top-level "ip" text.
// Returning false from an event stops the parse and fails the decoding.
class PublicIPReader {
 public:
  std::string ip;

  bool null() { return scalar(/*isNull=*/true); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(Json::number_integer_t) { return scalar(false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(false); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(false); }
  bool binary(Json::binary_t&) { return scalar(false); }

  bool string(Json::string_t& value) {
    if (depth_ == 0) {
      return false;
    }
    if (depth_ == 1 && atIPMember_) {
      ip = value;
    }
    return true;
  }

  bool start_object(std::size_t) { return open(/*isObject=*/true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      atIPMember_ = isIPMemberName(name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A top-level null decodes to nothing; any other top-level scalar and any
  // non-string "ip" value are type mismatches.
  bool scalar(bool isNull) {
    if (depth_ == 0) {
      return isNull;
    }
    if (depth_ == 1 && atIPMember_) {
      return isNull;
    }
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0 && !isObject) {
      return false;
    }
    if (depth_ == 1 && atIPMember_) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool atIPMember_ = false;
};

}  // namespace

std::optional<std::string> decodePublicIP(std::string_view body) {
  // The JSON parser would skip a byte order mark; it is not white space.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::nullopt;
  }
  PublicIPReader reader;
  bool decoded = false;
  try {
    decoded = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                              /*strict=*/false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!decoded) {
    return std::nullopt;
  }
  return reader.ip;
}

}  // namespace netcheck
