// The public downloads: the page, and the files sent in pieces of a fixed
// size, each read on the blocking pool as the client takes the last one.

#include "downloads/download_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "api/method_check.h"
#include "api/refusals.h"
#include "downloads/byte_range.h"
#include "downloads/download_page.h"
#include "downloads/visitor_system.h"
#include "log/logger.h"

namespace netcheck::server {
namespace {

// The downloads URL space: /download redirects to this prefix, the page sits at the prefix itself,
// and each file at the prefix plus its plain name.
constexpr std::string_view kPrefix = "/download/";
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'none'; "
    "frame-ancestors 'none'; base-uri 'none'";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string contentType(std::string_view name) {
  if (endsWith(name, ".zip")) return "application/zip";
  if (endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) return "application/gzip";
  if (endsWith(name, ".deb")) return "application/vnd.debian.binary-package";
  return "application/octet-stream";
}

// The tag is the file's SHA-256 from the manifest, so the same bytes keep the same tag across
// reloads and a changed file gets a new one.
std::string etagOf(const DownloadFile& file) { return "\"" + file.sha256 + "\""; }

// If-None-Match names this ETag (weakly compared) or is "*".
bool noneMatchHits(std::string_view header, const std::string& etag) {
  // Walks the comma-separated list. start may equal the size, so an empty last item is still
  // looked at, and the loop ends after the item with no comma. A header of W/"abc", W/"def"
  // matches the tag "def" (quotes included) on its second item once W/ is stripped.
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    std::string_view item =
        header.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                             : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Owns one descriptor and closes it when the last shared_ptr to it goes; copying is deleted, so
// the descriptor is never closed twice.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// Opens the file as it was checked; null when it is gone or was replaced.
std::shared_ptr<OpenFile> openChecked(const DownloadSet& set, const DownloadFile& file) {
  // Opened relative to the folder descriptor held in the set, with O_NOFOLLOW so that a symbolic
  // link at the name is refused.
  int fd = ::openat(*set.folderFd, file.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Wrapped before fstat, so an early null return still closes the descriptor.
  auto open = std::make_shared<OpenFile>(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return nullptr;
  std::int64_t modified =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  // Any difference in type, device, inode, size or modification time from what the set recorded
  // means the file was replaced or changed after the manifest was checked.
  if (!S_ISREG(status.st_mode) || status.st_dev != file.device || status.st_ino != file.inode ||
      static_cast<std::uint64_t>(status.st_size) != file.size || modified != file.modifiedNanos) {
    return nullptr;
  }
  return open;
}

// The bytes [first, first + length) of the file, a piece at a time; a file
// that ends early ends the body early, which cuts the connection.
BodySource pieces(std::shared_ptr<OpenFile> file, std::uint64_t first, std::uint64_t length) {
  struct Progress {
    std::uint64_t offset;
    std::uint64_t left;
  };
  // The offset and the bytes left live on the heap behind a shared_ptr, so every copy of the
  // returned callable advances the same position.
  auto progress = std::make_shared<Progress>(Progress{first, length});
  return [file = std::move(file), progress]() -> std::optional<std::string> {
    // Once nothing is left, an empty string ends the body; nullopt marks a read error or a file
    // shorter than promised.
    if (progress->left == 0) return std::string();
    // Each piece is at most kDownloadPieceBytes: a range of two and a half pieces gives two full
    // pieces, then a half one, then the empty end.
    std::string piece(std::min<std::uint64_t>(progress->left, kDownloadPieceBytes), '\0');
    ssize_t n;
    do {
      // pread reads at an explicit offset and leaves the descriptor's file position alone; EINTR
      // is retried.
      n = ::pread(file->fd, piece.data(), piece.size(), static_cast<off_t>(progress->offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    piece.resize(static_cast<std::size_t>(n));
    progress->offset += static_cast<std::uint64_t>(n);
    progress->left -= static_cast<std::uint64_t>(n);
    return piece;
  };
}

HttpResponse pageResponse(const HttpRequest& request, const DownloadSet& set) {
  std::string_view agent = request.header("User-Agent").value_or("");
  HttpResponse response;
  response.set("Content-Type", "text/html; charset=utf-8");
  response.set("Cache-Control", "no-cache");
  // The page is rendered for the visitor's system as read from User-Agent, so caches must key on
  // that header; no-cache makes them revalidate.
  response.set("Vary", "User-Agent");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.body = renderDownloadPage(set, visitorSystem(agent));
  return response;
}

HttpResponse stylesheetResponse() {
  HttpResponse response;
  response.set("Content-Type", "text/css; charset=utf-8");
  response.set("Cache-Control", "max-age=3600");
  response.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(downloadStylesheet());
  return response;
}

class DownloadHandler {
 public:
  explicit DownloadHandler(std::shared_ptr<const DownloadCatalog> catalog)
      : catalog_(std::move(catalog)) {}

  // Only GET and HEAD are answered. One catalog snapshot is taken per request, so a reload in the
  // middle cannot mix the page of one set with the files of another.
  HttpResponse answer(const HttpRequest& request) {
    if (auto refused = refuseOtherMethods(request, {"GET", "HEAD"})) return *refused;
    std::string_view path = request.path();
    std::shared_ptr<const DownloadSet> set = catalog_->current();
    // The bare path gets a permanent redirect to the prefix with its trailing slash.
    if (path == "/download") {
      HttpResponse response;
      response.status = 301;
      response.set("Location", std::string(kPrefix));
      return response;
    }
    if (path == kPrefix) return pageResponse(request, *set);
    if (path == "/download/static/download.css") return stylesheetResponse();
    std::string_view name = path.substr(kPrefix.size());
    // A plain name has no '/', no '%' and no leading '.', so neither "..",
    // nor an encoded slash, nor anything below the folder gets this far.
    const DownloadFile* file = isPlainFileName(name) ? set->find(name) : nullptr;
    // Names that are not plain, and plain names missing from the set, both get 404.
    if (file == nullptr) return refusal(404);
    return fileResponse(request, *set, *file);
  }

 private:
  HttpResponse fileResponse(const HttpRequest& request, const DownloadSet& set,
                            const DownloadFile& file) {
    std::shared_ptr<OpenFile> open = openChecked(set, file);
    // The file is checked again on every request; a mismatch is logged with its path and answered
    // 503 until the files and the manifest agree again.
    if (!open) {
      logEvent("download_file_changed",
               {{"file", set.folder + "/" + file.file},
                {"warning",
                 "the file is gone or differs from the one the manifest was checked against; "
                 "run scripts/release.sh again and send SIGHUP"}});
      return refusal(503, "下载文件正在更新，请稍后再试");
    }
    std::string etag = etagOf(file);
    HttpResponse response;
    response.set("ETag", etag);
    response.set("Cache-Control", "no-cache");
    response.set("X-Content-Type-Options", "nosniff");
    auto noneMatch = request.header("If-None-Match");
    // A matching If-None-Match gets 304 before any content headers or body are set, but only after
    // the file has passed the check.
    if (noneMatch && noneMatchHits(*noneMatch, etag)) {
      response.status = 304;
      return response;
    }
    response.set("Content-Type", contentType(file.file));
    response.set("Content-Disposition", "attachment; filename=\"" + file.file + "\"");
    response.set("Accept-Ranges", "bytes");
    // A Range with an If-Range for another version is answered whole.
    auto ifRange = request.header("If-Range");
    // If-Range is compared as an exact ETag. When it holds any other value, the Range header is
    // dropped and the whole file is sent with 200.
    RangeAnswer range = parseRange(
        ifRange && *ifRange != etag ? std::nullopt : request.header("Range"), file.size);
    std::string total = std::to_string(file.size);
    switch (range.kind) {
      case RangeAnswer::Kind::kUnsatisfiable: {
        HttpResponse refused = refusal(416, "请求的范围超出文件大小");
        refused.set("Content-Range", "bytes */" + total);
        return refused;
      }
      case RangeAnswer::Kind::kPart: {
        // Both ends are inclusive: bytes 500-999 of a 1000-byte file give a length of 500 and
        // Content-Range bytes 500-999/1000.
        std::uint64_t length = range.range.last - range.range.first + 1;
        response.status = 206;
        response.set("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                          std::to_string(range.range.last) + "/" + total);
        response.bodySource = pieces(std::move(open), range.range.first, length);
        response.bodyLength = length;
        return response;
      }
      case RangeAnswer::Kind::kWhole:
        break;
    }
    response.bodySource = pieces(std::move(open), 0, file.size);
    response.bodyLength = file.size;
    return response;
  }

  std::shared_ptr<const DownloadCatalog> catalog_;
};

}  // namespace

// One handler is shared by every request. answer runs to completion and its reply is sent at once,
// while file bodies are read later through their body sources.
Handler makeDownloadHandler(std::shared_ptr<const DownloadCatalog> catalog) {
  auto handler = std::make_shared<DownloadHandler>(std::move(catalog));
  return [handler](const HttpRequest& request, Reply reply) { reply(handler->answer(request)); };
}

}  // namespace netcheck::server
