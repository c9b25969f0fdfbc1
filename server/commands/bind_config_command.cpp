/*
 * Turns command-line options into BIND configuration files. runBindConfig parses and checks the
 * options into a BindViewOptions, loads the carrier table, has makeBindFiles build the files from
 * both, and has writeBindFiles put them in the output directory. Every bad option, table or write
 * ends the run with usageError's status 2 and one line on stderr. Nothing is written unless both
 * the options and the table pass.
 */
#include <ctime>
#include <filesystem>
#include <iostream>

#include "bindconfig/bind_files_writer.h"
#include "bindconfig/bind_views.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "rules/carrier_table.h"
#include "util/whole_number.h"

namespace netcheck::server {
namespace {

constexpr const char* kCommand = "bind-config";

constexpr const char* kHelp =
    "usage: netcheck-server bind-config --carriers FILE --domain DOMAIN\n"
    "           --nameserver HOST=ADDR [--nameserver HOST=ADDR ...] --out DIR\n"
    "           [--other-answer ADDR] [--ttl SECONDS] [--serial N]\n"
    "\n"
    "Writes DIR/named.conf.netcheck, to be included from named.conf, and one zone\n"
    "file per view: for each carrier of the table an ACL of its prefixes and a view\n"
    "answering DOMAIN with that carrier's address, and a last view for every other\n"
    "client. Run `rndc reload` after each run.\n"
    "\n"
    "  --carriers FILE       the carrier prefix table that serve reads (PREFIX,CARRIER)\n"
    "  --domain DOMAIN       the probe domain\n"
    "  --nameserver HOST=ADDR  an authoritative server of DOMAIN (full name); glue\n"
    "                        records for ADDR when HOST lies inside DOMAIN\n"
    "  --out DIR             an existing directory for the files\n"
    "  --other-answer ADDR   the IPv4 answer for other clients (default 192.0.2.1)\n"
    "  --ttl SECONDS         the TTL of every record (default 300)\n"
    "  --serial N            the SOA serial (default today's UTC date as YYYYMMDD00)\n";

// Builds the default SOA serial from the current UTC date as year times 1,000,000 plus month times
// 10,000 plus day times 100. The last two digits are therefore always 00, which leaves room for
// more serials on the same day.
std::uint32_t todaysSerial() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's tm rather than a shared static one; tm_year counts from 1900 and
  // tm_mon from 0, hence the corrections below.
  gmtime_r(&now, &utc);
  return static_cast<std::uint32_t>((utc.tm_year + 1900) * 1000000 + (utc.tm_mon + 1) * 10000 +
                                    utc.tm_mday * 100);
}

}  // namespace

int runBindConfig(int argc, char** argv) {
  int status = 0;
  // Only nameserver both takes a value and may be repeated; every other option takes one value and
  // may appear once.
  auto parsed = parseCommandOptions(kCommand, kHelp, argc, argv,
                                    {{"carriers"},
                                     {"domain"},
                                     {"nameserver", true, true},
                                     {"out"},
                                     {"other-answer"},
                                     {"ttl"},
                                     {"serial"}},
                                    status);
  if (!parsed) return status;
  if (!parsed->positionals.empty()) {
    return usageError(kCommand, "unexpected argument " + parsed->positionals.front());
  }
  for (const char* required : {"carriers", "domain", "nameserver", "out"}) {
    if (!parsed->has(required))
      return usageError(kCommand, std::string("--") + required + " is needed");
  }

  BindViewOptions options;
  options.domain = parsed->value("domain");
  for (const std::string& text : parsed->all("nameserver")) {
    auto eq = text.find('=');
    if (eq == std::string::npos)
      return usageError(kCommand, "--nameserver needs HOST=ADDR: " + text);
    // Splits at the first '=', so the address part may itself contain '='; an empty host or
    // address is not refused here.
    options.nameServers.push_back({text.substr(0, eq), text.substr(eq + 1)});
  }
  if (parsed->has("other-answer")) options.otherAnswer = parsed->value("other-answer");
  if (parsed->has("ttl")) {
    // The TTL range stops at 2147483647, the largest signed 32-bit value, although it is stored in
    // a uint32.
    auto ttl = parseNumber(parsed->value("ttl"), 0, 2147483647);
    if (!ttl) return usageError(kCommand, "--ttl needs seconds from 0 to 2147483647");
    options.ttl = static_cast<std::uint32_t>(*ttl);
  }
  // Set before the --serial check so that an explicit --serial overrides today's date.
  options.serial = todaysSerial();
  if (parsed->has("serial")) {
    auto serial = parseNumber(parsed->value("serial"), 0, 4294967295LL);
    if (!serial) return usageError(kCommand, "--serial needs a number from 0 to 4294967295");
    options.serial = static_cast<std::uint32_t>(*serial);
  }
  const std::string out = parsed->value("out");
  std::error_code error;
  if (!std::filesystem::is_directory(out, error)) {
    return usageError(kCommand, out + ": not a directory");
  }
  // The zone directory is the absolute, normalised form of --out, while the files themselves are
  // written under out as given.
  options.zoneDirectory = std::filesystem::absolute(out, error).lexically_normal().string();
  // options is moved into the check; from here on only the variant `checked` holds them, as either
  // the checked BindViewOptions or a one-line fault.
  auto checked = checkBindViewOptions(std::move(options));
  if (auto* fault = std::get_if<std::string>(&checked)) return usageError(kCommand, *fault);

  auto table = CarrierTable::load(parsed->value("carriers"));
  if (auto* fault = std::get_if<std::string>(&table)) return usageError(kCommand, *fault);

  auto files = makeBindFiles(std::get<CarrierTable>(table), std::get<BindViewOptions>(checked));
  if (auto fault = writeBindFiles(out, files)) return usageError(kCommand, *fault);
  // Counts all files but one as zone files; the one left is the config file named by
  // kBindConfigFile.
  std::cout << "wrote " << files.size() - 1 << " zone files and " << out << "/" << kBindConfigFile
            << "; run rndc reload\n";
  return 0;
}

}  // namespace netcheck::server
