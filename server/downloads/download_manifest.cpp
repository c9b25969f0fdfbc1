// The downloads folder's manifest: what release.sh wrote beside the
// packages, checked against the files themselves before any is offered.

#include "downloads/download_manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace netcheck::server {
namespace {

using nlohmann::json;

constexpr const char* kManifestName = "manifest.json";
constexpr std::size_t kMaxManifestBytes = 1'048'576;
constexpr std::size_t kMaxFileName = 200;

std::shared_ptr<int> openFolder(const std::string& folder, std::string& why) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = folder + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

std::string hex(const unsigned char* bytes, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The SHA-256 of what `fd` holds from its start; empty when reading failed.
std::string sha256Of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return "";
  std::array<char, 65536> buffer;
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return hex(digest, size);
}

std::string textField(const json& object, const char* name, std::string& why,
                      const std::string& where) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) {
    if (why.empty()) why = where + ": \"" + name + "\" is missing or not a text";
    return "";
  }
  return it->get<std::string>();
}

std::vector<StartStep> readSteps(const json& object, std::string& why, const std::string& where) {
  std::vector<StartStep> steps;
  auto it = object.find("steps");
  if (it == object.end()) return steps;
  if (!it->is_array()) {
    why = where + ": \"steps\" is not a list";
    return steps;
  }
  for (const json& step : *it) {
    StartStep read;
    if (step.is_object() && step.contains("text") && step["text"].is_string()) {
      read.text = step["text"].get<std::string>();
    } else {
      why = where + ": a step without \"text\"";
      return steps;
    }
    if (step.contains("commands")) {
      if (!step["commands"].is_array()) {
        why = where + ": a step's \"commands\" is not a list";
        return steps;
      }
      for (const json& command : step["commands"]) {
        if (!command.is_string()) {
          why = where + ": a step's command is not a text";
          return steps;
        }
        read.commands.push_back(command.get<std::string>());
      }
    }
    steps.push_back(std::move(read));
  }
  return steps;
}

// Checks the file against what the manifest says of it and notes what it is.
std::string checkFile(int folderFd, const std::string& folder, DownloadFile& file) {
  std::string path = folder + "/" + file.file;
  int fd = ::openat(folderFd, file.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return path + " is a symbolic link; put the file itself in the folder";
    return path + ": " + std::strerror(errno);
  }
  struct stat status {};
  std::string why;
  if (::fstat(fd, &status) != 0) {
    why = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    why = path + " is not a regular file";
  } else if (static_cast<std::uint64_t>(status.st_size) != file.size) {
    why = path + " has " + std::to_string(status.st_size) + " bytes, the manifest says " +
          std::to_string(file.size);
  } else {
    std::string sha = sha256Of(fd);
    if (sha.empty()) {
      why = path + ": " + std::strerror(errno);
    } else if (sha != file.sha256) {
      why = path + " has SHA-256 " + sha + ", the manifest says " + file.sha256;
    }
  }
  file.device = status.st_dev;
  file.inode = status.st_ino;
  file.modifiedNanos =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  ::close(fd);
  return why;
}

std::string readManifestText(int folderFd, const std::string& folder, std::string& why) {
  std::string path = folder + "/" + kManifestName;
  int fd = ::openat(folderFd, kManifestName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno) + " (make the folder with scripts/release.sh)";
    return "";
  }
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxManifestBytes) {
      why = path + ": larger than 1 MiB";
      break;
    }
  }
  ::close(fd);
  return text;
}

bool isHex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

const DownloadFile* DownloadSet::find(std::string_view name) const {
  for (const DownloadFile& file : files) {
    if (file.file == name) return &file;
  }
  return nullptr;
}

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileName || name.front() == '.') return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return name != kManifestName;
}

std::variant<DownloadSet, std::string> loadDownloadSet(const std::string& folder) {
  std::string why;
  DownloadSet set;
  set.folder = folder;
  set.folderFd = openFolder(folder, why);
  if (!set.folderFd) return why;
  std::string text = readManifestText(*set.folderFd, folder, why);
  if (!why.empty()) return why;
  std::string where = folder + "/" + kManifestName;
  json manifest = json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return where + ": not a JSON object";
  set.serverUrl = textField(manifest, "server_url", why, where);
  set.probeDomain = textField(manifest, "probe_domain", why, where);
  set.version = textField(manifest, "version", why, where);
  if (!why.empty()) return why;
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty()) {
    return where + ": \"files\" must list at least one file";
  }
  std::set<std::string> names;
  for (const json& entry : *files) {
    if (!entry.is_object()) return where + ": an entry of \"files\" is not an object";
    DownloadFile file;
    file.file = textField(entry, "file", why, where);
    if (!why.empty()) return why;
    std::string at = where + ", " + file.file;
    if (!isPlainFileName(file.file)) {
      return at + ": not a plain file name (letters, digits, . _ - +) of this folder";
    }
    if (!names.insert(file.file).second) return at + ": named twice";
    file.title = textField(entry, "title", why, at);
    file.system = textField(entry, "system", why, at);
    file.architecture = textField(entry, "architecture", why, at);
    file.version = textField(entry, "version", why, at);
    file.sha256 = textField(entry, "sha256", why, at);
    file.serverUrl = textField(entry, "server_url", why, at);
    file.probeDomain = textField(entry, "probe_domain", why, at);
    file.commit = textField(entry, "commit", why, at);
    if (!why.empty()) return why;
    if (file.system != "windows" && file.system != "macos" && file.system != "linux") {
      return at + ": \"system\" must be windows, macos or linux, not " + file.system;
    }
    if (!isHex64(file.sha256)) return at + ": \"sha256\" is not 64 lower-case hex digits";
    auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_unsigned()) {
      return at + ": \"size\" is missing or not a whole number";
    }
    file.size = size->get<std::uint64_t>();
    file.steps = readSteps(entry, why, at);
    if (!why.empty()) return why;
    why = checkFile(*set.folderFd, folder, file);
    if (!why.empty()) return why;
    set.files.push_back(std::move(file));
  }
  return set;
}

}  // namespace netcheck::server
