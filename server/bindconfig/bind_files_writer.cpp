/*
 * Writes a set of files so that none is ever seen half-written. Each file is written and flushed
 * under a hidden temporary name, then all are renamed into place in the given order. The directory
 * is flushed last so that the renames persist. On a fault, only the files not yet renamed are
 * removed.
 */
#include "bindconfig/bind_files_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netcheck::server {
namespace {

// Reads errno, so callers build the message before close(), which may change errno.
std::string failure(const std::string& path) { return path + ": " + std::strerror(errno); }

// Writes `content` to `path` (created new) and flushes it to the disk.
std::optional<std::string> writeWhole(const std::string& path, const std::string& content) {
  // O_EXCL refuses a file that already exists, which is why writeBindFiles first unlinks any
  // leftover temporary.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failure(path);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a fault, so the loop cannot spin without progress.
    if (n <= 0) {
      std::string why = failure(path);
      close(fd);
      return why;
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    std::string why = failure(path);
    close(fd);
    return why;
  }
  if (close(fd) != 0) return failure(path);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> writeBindFiles(const std::string& directory,
                                          const std::vector<BindFile>& files) {
  // The process id keeps two runs at the same time from using each other's temporary names.
  const std::string tag = ".tmp-" + std::to_string(getpid());
  std::vector<std::string> temporary;
  auto removeTemporary = [&](std::size_t from) {
    for (std::size_t i = from; i < temporary.size(); ++i) unlink(temporary[i].c_str());
  };
  // Every file is complete on the disk before the first one is renamed.
  for (const BindFile& file : files) {
    temporary.push_back(directory + "/." + file.name + tag);
    unlink(temporary.back().c_str());  // left over by a run that was killed
    if (auto why = writeWhole(temporary.back(), file.content)) {
      removeTemporary(0);
      return why;
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string target = directory + "/" + files[i].name;
    if (rename(temporary[i].c_str(), target.c_str()) != 0) {
      std::string why = failure(target);
      // Files before i are already in place and stay there. For example, with three files, a
      // failed second rename leaves the first renamed and removes the second and third
      // temporaries.
      removeTemporary(i);
      return why;
    }
  }
  // A failure to open or flush the directory is not reported, because every file has already been
  // renamed.
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return std::nullopt;
}

}  // namespace netcheck::server
