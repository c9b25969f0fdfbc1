/*
 * Fills the template data for the city and district menus of a filter form from a region list and
 * the current choice. Each entry's city becomes one option, and districts are offered only under
 * the chosen city.
 */
#include "admin/region_options.h"

namespace netcheck::server {

void setRegionOptions(kainjow::mustache::data& data, const std::vector<RegionScope>& regions,
                      const RegionScope& chosen) {
  using Data = kainjow::mustache::data;
  Data cities(Data::type::list);
  Data districts(Data::type::list);
  std::string lastCity;
  // A city is added only when it differs from the previous entry. Each city therefore appears once
  // only when regions come grouped by city. An absent city reads as empty text.
  for (const RegionScope& region : regions) {
    const std::string& city = region.city.value_or("");
    if (city != lastCity) {
      Data option;
      option["value"] = city;
      option["selected"] = chosen.city == city;
      cities.push_back(option);
      lastCity = city;
    }
    // A district is offered once its city is chosen: names repeat across cities.
    if (chosen.city == city && region.district && !region.district->empty()) {
      Data option;
      option["value"] = *region.district;
      option["selected"] = chosen.district == region.district;
      districts.push_back(option);
    }
  }
  data["hasRegions"] = !regions.empty();
  data["cityOptions"] = std::move(cities);
  // The district menu shows whenever a city is chosen, even if that city has no districts listed.
  data["hasDistricts"] = chosen.city.has_value();
  data["districtOptions"] = std::move(districts);
  data["filterCity"] = chosen.city.value_or("");
  data["filterDistrict"] = chosen.district.value_or("");
}

}  // namespace netcheck::server
