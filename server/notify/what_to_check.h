#pragma once

#include <string>

#include "store/state_change.h"

namespace netcheck::server {

// One Chinese sentence: what the school's latest records showed and what
// the operator should check.
std::string whatToCheck(const StateChange& change);

}  // namespace netcheck::server
