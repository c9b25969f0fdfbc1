#pragma once

#include <string>

#include "rules/nameserver_label.h"
#include "store/state_change.h"

namespace netcheck::server {

// One Chinese sentence: what the school's records showed and what the
// operator should check. For a school mostly across carriers it is the
// school page's own sentence (crossCarrierAdvice); `probeLabel` is the
// label of the probe's nameserver.
std::string whatToCheck(const StateChange& change, const NameserverLabel& probeLabel);

}  // namespace netcheck::server
