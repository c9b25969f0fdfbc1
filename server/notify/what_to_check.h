#pragma once

#include <string>

#include "rules/nameserver_label.h"
#include "store/state_change.h"

namespace netcheck::server {

// The sentence a notification carries: for a bad state the school page's
// own advice (schoolAdvice, from the record that made the state), for a
// school good again that it has recovered. `probeLabel` is the label of the
// probe's nameserver.
std::string whatToCheck(const StateChange& change, const NameserverLabel& probeLabel);

}  // namespace netcheck::server
