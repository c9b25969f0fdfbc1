#pragma once

#include <string>

#include "store/record_store.h"

namespace netcheck::testing {

// A record as a real school machine sends it: about 6 KB, most of it the
// interface list and the routing table. `n` varies the school and addresses.
server::RecordToStore sampleRecord(int n);

// A small record of school `school` with the given verdict and carriers.
server::RecordToStore smallRecord(const std::string& school, const std::string& verdict,
                                  const std::string& publicCarrier,
                                  const std::vector<std::string>& dnsCarriers);

}  // namespace netcheck::testing
