#include <string>
#include <string_view>

#include "reportclient/reportclient.h"

namespace netcheck {

std::string exchangeURL(std::string_view serverBaseURL, std::string_view path) {
  while (!serverBaseURL.empty() && serverBaseURL.back() == '/') {
    serverBaseURL.remove_suffix(1);
  }
  std::string url(serverBaseURL);
  url += path;
  return url;
}

}  // namespace netcheck
