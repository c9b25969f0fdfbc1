#pragma once

#include <memory>

#include "downloads/download_catalog.h"
#include "http/message.h"

namespace netcheck::server {

// Bytes a download reads and sends at a time: what one download in
// progress holds besides its connection.
inline constexpr std::size_t kDownloadPieceBytes = 16 * 1024;

// Answers "/download" and below, without login: the page at /download/,
// its stylesheet, and each file the catalog's manifest names at
// /download/FILE (attachment, ETag, If-None-Match, Range), read in pieces.
// Everything else there is 404. It opens files, so run it on the blocking
// pool.
Handler makeDownloadHandler(std::shared_ptr<const DownloadCatalog> catalog);

}  // namespace netcheck::server
