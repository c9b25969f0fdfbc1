#pragma once

#include <string>
#include <string_view>

#include "downloads/download_manifest.h"

namespace netcheck::server {

// The page /download/: every package of `set` with its system, size,
// version, SHA-256 and steps, those for `visitor` (visitorSystem()) first.
// Every value is HTML-escaped.
std::string renderDownloadPage(const DownloadSet& set, std::string_view visitor);
// The page's stylesheet.
std::string_view downloadStylesheet();
// "4.3 MB（4,512,345 字节）".
std::string sizeText(std::uint64_t bytes);

// The text of a file of server/downloads/templates (compiled in).
std::string_view downloadTemplate(std::string_view name);

}  // namespace netcheck::server
