/*
 * Serializes stored records, school summaries and errors as JSON text for the admin API. A small
 * writer appends tokens to one caller-owned string. It remembers only whether the next value needs
 * a leading comma. Helpers write one record or one count map through it. schoolsJSON also stops
 * writing once the text reaches a byte limit. It ends with a cursor from encodeSchoolCursor that
 * names where the next page begins.
 */
#include "admin/record_json.h"

#include <optional>
#include <string_view>

#include "admin/school_cursor.h"
#include "common/record/json_string.h"
#include "rules/vocabulary.h"

namespace netcheck::server {
namespace {

// Written straight into one string: the school list of a large province is
// megabytes, and a document tree of it costs several times the time.
class JsonWriter {
 public:
  // The writer keeps a reference, so the string must outlive it; every call appends to it and
  // nothing is ever removed.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void key(std::string_view name) {
    comma();
    // After the colon fresh_ is set again, so the value that follows gets no comma; a key and its
    // value are one member.
    appendJSONString(out_, name);
    out_ += ':';
    fresh_ = true;
  }
  void text(std::string_view value) {
    comma();
    appendJSONString(out_, value);
  }
  void number(std::int64_t value) {
    comma();
    out_ += std::to_string(value);
  }
  void boolean(bool value) {
    comma();
    out_ += value ? "true" : "false";
  }
  void null() {
    comma();
    out_ += "null";
  }
  void open(char bracket) {
    comma();
    out_ += bracket;
    fresh_ = true;
  }
  // A closing bracket never takes a comma. Clearing fresh_ makes the next sibling get one. For
  // example, open('['), text("a"), text("b"), close(']') gives ["a","b"].
  void close(char bracket) {
    out_ += bracket;
    fresh_ = false;
  }

 private:
  // A comma before every value but the first in its object or array; a key
  // and its value count as one.
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }

  std::string& out_;
  bool fresh_ = true;
};

void writeTextMember(JsonWriter& json, std::string_view name, std::string_view value) {
  json.key(name);
  json.text(value);
}

void writeRecord(JsonWriter& json, const StoredRecord& record) {
  const ClientData& data = record.data;
  const DerivedFields& derived = record.derived;
  json.open('{');
  json.key("id");
  json.number(record.id);
  writeTextMember(json, "received_at", record.receivedAt);
  writeTextMember(json, "peer_ip", record.peerIP);
  writeTextMember(json, "school", data.School);
  writeTextMember(json, "school_key", derived.schoolKey);
  writeTextMember(json, "local_ip", data.LocalIP);
  writeTextMember(json, "public_ip", data.PublicIP);
  writeTextMember(json, "public_carrier", derived.publicCarrier);
  writeTextMember(json, "configured_dns", data.ConfiguredDNS);
  json.key("dns_carriers");
  json.open('[');
  for (const auto& carrier : derived.dnsCarriers) json.text(carrier);
  json.close(']');
  writeTextMember(json, "c4_result", data.C4Result);
  writeTextMember(json, "verdict", derived.verdict);
  json.key("ip_mismatch");
  json.boolean(derived.ipMismatch);
  writeTextMember(json, "outbound_if", data.OutboundIF);
  writeTextMember(json, "probe_dns", derived.probeDNS);
  writeTextMember(json, "interfaces_info", data.InterfacesInfo);
  writeTextMember(json, "routes", data.Routes);
  json.close('}');
}

// Carriers that no record names (any more) are left out.
void writeCarrierCounts(JsonWriter& json, const std::map<std::string, std::int64_t>& counts) {
  json.open('{');
  for (const auto& [name, count] : counts) {
    // A count of zero or less writes no key, so a carrier whose records are all gone disappears
    // from the object.
    if (count <= 0) continue;
    json.key(name);
    json.number(count);
  }
  json.close('}');
}

// Every verdict, 0 when no record has it, so that each school has one shape.
void writeVerdictCounts(JsonWriter& json, const std::map<std::string, std::int64_t>& counts) {
  json.open('{');
  // Known verdicts come first, in kVerdicts order, with 0 when missing. Then any other verdict in
  // the map follows, so no count is dropped.
  for (auto verdict : kVerdicts) {
    auto it = counts.find(std::string(verdict));
    json.key(verdict);
    json.number(it == counts.end() ? 0 : it->second);
  }
  for (const auto& [name, count] : counts) {
    bool listed = false;
    // Each map entry is compared with every known verdict; only those matching none were not yet
    // written.
    for (auto verdict : kVerdicts) listed = listed || verdict == name;
    if (listed) continue;
    json.key(name);
    json.number(count);
  }
  json.close('}');
}

}  // namespace

std::string recordsJSON(const std::vector<StoredRecord>& records,
                        std::optional<std::int64_t> next) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.key("records");
  json.open('[');
  for (const auto& record : records) writeRecord(json, record);
  json.close(']');
  json.key("next");
  // The last page has no next id and writes null, so the key is always present.
  if (next) {
    json.number(*next);
  } else {
    json.null();
  }
  json.close('}');
  return out;
}

std::string schoolsJSON(const std::vector<SchoolSummary>& schools, SchoolOrder order,
                        bool moreFollow, std::size_t maxBytes) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  json.key("schools");
  json.open('[');
  const SchoolSummary* last = nullptr;  // the last school of the page, when another follows
  for (std::size_t i = 0; i < schools.size(); ++i) {
    const SchoolSummary& school = schools[i];
    // The size check runs before a school is written, and never before the first, so a page can
    // pass maxBytes by one school. With maxBytes 1000 and 1000 bytes written after school 3,
    // school 4 is skipped and the cursor names school 3.
    if (i > 0 && out.size() >= maxBytes) {
      last = &schools[i - 1];
      break;
    }
    json.open('{');
    json.key("id");
    json.number(school.id);
    writeTextMember(json, "school", school.school);
    writeTextMember(json, "school_key", school.schoolKey);
    json.key("records");
    json.number(school.records);
    writeTextMember(json, "last_seen", school.lastSeen);
    json.key("verdicts");
    writeVerdictCounts(json, school.verdicts);
    json.key("public_carriers");
    writeCarrierCounts(json, school.publicCarriers);
    json.key("dns_carriers");
    writeCarrierCounts(json, school.dnsCarriers);
    writeTextMember(json, "latest_verdict", school.state.latestVerdict);
    json.key("recent_verdicts");
    writeVerdictCounts(json, school.state.recentVerdicts);
    json.close('}');
  }
  json.close(']');
  // When every school fit, a cursor is still given if the caller says more follow; it is taken
  // from the last school. An empty list always gets null.
  if (!last && moreFollow && !schools.empty()) last = &schools.back();
  json.key("next");
  if (last) {
    // The cursor carries the order with the keyset of the last school written, so the next page
    // starts right after it in the same order.
    json.text(encodeSchoolCursor({order, keysetOf(*last)}));
  } else {
    json.null();
  }
  json.close('}');
  return out;
}

std::string errorJSON(const std::string& why) {
  std::string out;
  JsonWriter json(out);
  json.open('{');
  writeTextMember(json, "error", why);
  json.close('}');
  return out;
}

}  // namespace netcheck::server
