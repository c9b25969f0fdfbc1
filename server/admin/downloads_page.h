#pragma once

#include <memory>
#include <string>

#include "admin/pages.h"
#include "downloads/download_catalog.h"
#include "http/message.h"

namespace netcheck::server {

// What the page 下载检测程序 shows: the packages offered and the public root.
struct DownloadsInfo {
  std::shared_ptr<const DownloadCatalog> catalog;  // null: no --downloads
  std::string publicUrl;                           // empty: no --public-url
};

// The link a school opens: the public root's /download/, or, without
// --public-url, the address this request came to.
std::string publicDownloadLink(const HttpRequest& request, const std::string& publicUrl);
// The message for a DingTalk or WeChat group of the schools, with `link`.
std::string groupMessage(const std::string& link);

// GET /admin/downloads: the public link, a message to paste into the
// schools' group, and the packages offered.
HttpResponse downloadsPage(const HttpRequest& request, const PageUser& user,
                           const DownloadsInfo& info);

}  // namespace netcheck::server
