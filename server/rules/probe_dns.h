#pragma once

#include <string>
#include <string_view>

namespace netcheck::server {

// The nameserver the record's DNS probe went to, as the check program chose
// it: the first nameserver of the first interface of `interfacesInfo` named
// as in `outboundIF` that lists one. Empty when there is none; the check
// program then asked the system resolver.
std::string probeDNS(std::string_view interfacesInfo, std::string_view outboundIF);

}  // namespace netcheck::server
