#pragma once

#include <kainjow/mustache.hpp>
#include <vector>

#include "store/region_scope.h"

namespace netcheck::server {

// The 地市 / 区县 menus of a filter form: every city of `regions`, and the
// districts of the chosen city ("cityOptions", "districtOptions",
// "filterCity", ...).
void setRegionOptions(kainjow::mustache::data& data, const std::vector<RegionScope>& regions,
                      const RegionScope& chosen);

}  // namespace netcheck::server
