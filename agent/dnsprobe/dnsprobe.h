#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Resolves `domain` through `dnsServer` alone (UDP port 53); through the
// system resolver when `dnsServer` is empty. Returns "addr (carrier), ..." or
// "解析失败: " and the cause.
std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer);

// The same through the system's host resolver.
std::string resolveDomain(std::string_view domain);

// The carrier whose resolvers give this answer: 移动, 电信, 联通, 教育网 or 未知.
std::string getIPISP(std::string_view ipStr);

}  // namespace netcheck
