#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace netcheck::server {

// One step of starting a package, as its README gives it: a sentence and
// the commands to type, if any.
struct StartStep {
  std::string text;
  std::vector<std::string> commands;
};

// A file of the downloads folder as the manifest names it, and the file
// as it was found and checked when the manifest was read.
struct DownloadFile {
  std::string file;          // a plain name inside the folder
  std::string title;         // "Windows 版", ...
  std::string system;        // "windows", "macos" or "linux"
  std::string architecture;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;        // lower-case hex
  std::string serverUrl;     // compiled into the package
  std::string probeDomain;
  std::string commit;
  std::vector<StartStep> steps;
  // What the checked file was, so that a file replaced since is not served
  // under the checked one's SHA-256.
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modifiedNanos = 0;
};

// A downloads folder whose manifest agrees with its files.
struct DownloadSet {
  std::string folder;
  std::string serverUrl;
  std::string probeDomain;
  std::string version;
  std::vector<DownloadFile> files;
  // The folder, open, for opening its files by name only.
  std::shared_ptr<int> folderFd;

  const DownloadFile* find(std::string_view name) const;
};

// A name the manifest may use for a file: letters, digits, '.', '_', '-',
// '+', not starting with '.', at most 200 bytes.
bool isPlainFileName(std::string_view name);

// Reads FOLDER/manifest.json and checks every file it names (a regular
// file in the folder itself, not a symbolic link, of the size and SHA-256
// given). The set, or one line saying what is wrong.
std::variant<DownloadSet, std::string> loadDownloadSet(const std::string& folder);

}  // namespace netcheck::server
