/*
 * Tests loadDownloadSet, which reads a folder's manifest.json, checks every listed file against
 * it, and returns either a DownloadSet or a one-line reason. The fixture builds a temporary folder
 * holding two files plus a matching manifest that is kept as JSON in memory. Each test writes that
 * manifest to disk and may then damage the folder or the manifest. The parameterised suite pairs
 * each kind of damage with a phrase the reason must contain. Other tests cover DownloadCatalog
 * keeping its current set when a reload fails, and sameServerUrl.
 */
#include "downloads/download_manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "downloads/download_catalog.h"

namespace netcheck::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SHA-256 of "abc" and of "hello\n".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kHello = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Every entry shares the same descriptive fields and varies only in name, size and hash, so each
// broken case can alter one field and be refused for that field alone.
json entry(const std::string& file, std::uint64_t size, const std::string& sha) {
  return {{"file", file},      {"title", "Windows 版"},
          {"system", "windows"}, {"architecture", "x86_64"},
          {"version", "1.0.0"},  {"size", size},
          {"sha256", sha},       {"server_url", "https://report.example.edu.cn/"},
          {"probe_domain", "probe.example.edu.cn"}, {"commit", "abc123"},
          {"steps", json::array({{{"text", "解压"}, {"commands", json::array({"cd x"})}}})}};
}

class ManifestTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id in the folder name keeps test processes running at the same time from sharing
    // a folder.
    folder_ = fs::temp_directory_path() / ("netcheck-manifest-" + std::to_string(getpid()));
    // Clears whatever an earlier run with the same process id left behind, so the folder holds
    // only the files written here.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The contents are 3 and 6 bytes long, matching the sizes given to entry() below.
    write("a.zip", "abc");
    write("b.tar.gz", "hello\n");
    // The manifest lives only in memory until writeManifest runs, so a case that edits it must
    // write it again before loading.
    manifest_ = {{"server_url", "https://report.example.edu.cn/"},
                 {"probe_domain", "probe.example.edu.cn"},
                 {"version", "1.0.0"},
                 {"commit", "abc123"},
                 {"files", json::array({entry("a.zip", 3, kAbc), entry("b.tar.gz", 6, kHello)})}};
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps "hello\n" at 6 bytes on every platform.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  void writeManifest() { write("manifest.json", manifest_.dump()); }
  std::string folder() const { return folder_.string(); }

  fs::path folder_;
  json manifest_;
};

TEST_F(ManifestTest, ReadsAConsistentFolder) {
  writeManifest();
  auto loaded = server::loadDownloadSet(folder());
  ASSERT_TRUE(std::holds_alternative<server::DownloadSet>(loaded))
      << std::get<std::string>(loaded);
  const auto& set = std::get<server::DownloadSet>(loaded);
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.serverUrl, "https://report.example.edu.cn/");
  const server::DownloadFile* a = set.find("a.zip");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->system, "windows");
  ASSERT_EQ(a->steps.size(), 1u);
  EXPECT_EQ(a->steps[0].commands, std::vector<std::string>{"cd x"});
  // The manifest sits in the folder, yet it is not one of the downloads, so find does not return
  // it.
  EXPECT_EQ(set.find("manifest.json"), nullptr);
  EXPECT_EQ(set.find("c.zip"), nullptr);
}

// Each way a folder can disagree with its manifest, and the words that say so.
struct BrokenCase {
  const char* name;
  // Breaks the folder after a consistent manifest was written.
  std::function<void(ManifestTest&, json&)> breakIt;
  const char* says;
};

class BrokenManifestTest : public ManifestTest,
                           public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenManifestTest, IsRefusedWithOneLine) {
  writeManifest();
  // breakIt runs after a consistent manifest is on disk. Cases that only change files leave that
  // manifest in place, while cases that edit the JSON call writeManifest themselves.
  GetParam().breakIt(*this, manifest_);
  auto loaded = server::loadDownloadSet(folder());
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
  const std::string& why = std::get<std::string>(loaded);
  EXPECT_NE(why.find(GetParam().says), std::string::npos) << why;
  // A reason must fit on one line, so any newline fails the case.
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenManifestTest,
    ::testing::Values(
        BrokenCase{"NoManifest",
                   [](ManifestTest& t, json&) { fs::remove(t.folder_ / "manifest.json"); },
                   "manifest.json: No such file"},
        BrokenCase{"NotJson", [](ManifestTest& t, json&) { t.write("manifest.json", "{"); },
                   "not a JSON object"},
        BrokenCase{"SizeDiffers", [](ManifestTest& t, json&) { t.write("a.zip", "abcd"); },
                   "a.zip has 4 bytes, the manifest says 3"},
        BrokenCase{"ShaDiffers", [](ManifestTest& t, json&) { t.write("a.zip", "abd"); },
                   "a.zip has SHA-256 "},
        BrokenCase{"FileMissing",
                   [](ManifestTest& t, json&) { fs::remove(t.folder_ / "b.tar.gz"); },
                   "b.tar.gz: No such file"},
        BrokenCase{"SymlinkOut",
                   [](ManifestTest& t, json& m) {
                     // The link points outside the folder.
                     fs::create_symlink("/etc/hostname", t.folder_ / "c.zip");
                     // The entry copies a.zip's size and hash, and the expected words name the
                     // link rather than a size or hash difference.
                     m["files"].push_back(entry("c.zip", 3, kAbc));
                     t.writeManifest();
                   },
                   "c.zip is a symbolic link"},
        BrokenCase{"PathInName",
                   [](ManifestTest& t, json& m) { m["files"][0]["file"] = "../a.zip"; t.writeManifest(); },
                   "not a plain file name"},
        BrokenCase{"ManifestAsFile",
                   [](ManifestTest& t, json& m) { m["files"][0]["file"] = "manifest.json"; t.writeManifest(); },
                   "not a plain file name"},
        BrokenCase{"NamedTwice",
                   [](ManifestTest& t, json& m) { m["files"][1] = m["files"][0]; t.writeManifest(); }, "named twice"},
        BrokenCase{"OtherSystem",
                   [](ManifestTest& t, json& m) { m["files"][0]["system"] = "beos"; t.writeManifest(); },
                   "\"system\" must be windows, macos or linux"},
        BrokenCase{"NoFiles", [](ManifestTest& t, json& m) { m["files"] = json::array(); t.writeManifest(); },
                   "at least one file"},
        BrokenCase{"NoServerUrl", [](ManifestTest& t, json& m) { m.erase("server_url"); t.writeManifest(); },
                   "\"server_url\" is missing"},
        BrokenCase{"BadSha", [](ManifestTest& t, json& m) { m["files"][0]["sha256"] = "ABC"; t.writeManifest(); },
                   "64 lower-case hex"},
        BrokenCase{"NegativeSize", [](ManifestTest& t, json& m) { m["files"][0]["size"] = -3; t.writeManifest(); },
                   "\"size\" is missing or not a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

// A catalog built from a good set keeps serving it when a reload fails, and takes the new set only
// when a reload succeeds.
TEST_F(ManifestTest, AFailedReloadKeepsTheSetInUse) {
  writeManifest();
  auto loaded = server::loadDownloadSet(folder());
  ASSERT_TRUE(std::holds_alternative<server::DownloadSet>(loaded));
  server::DownloadCatalog catalog(std::move(std::get<server::DownloadSet>(loaded)));
  write("a.zip", "abz");
  EXPECT_NE(catalog.reload().find("a.zip has SHA-256"), std::string::npos);
  EXPECT_EQ(catalog.current()->files.size(), 2u);
  write("a.zip", "abc");
  // Removes the b.tar.gz entry by index, so the next good reload yields one file.
  manifest_["files"].erase(1);
  writeManifest();
  EXPECT_EQ(catalog.reload(), "");
  EXPECT_EQ(catalog.current()->files.size(), 1u);
}

TEST(ServerUrlTest, ComparesRootsWithoutTrailingSlashOrCase) {
  // Host case and a trailing slash are ignored, but a different host still differs.
  EXPECT_TRUE(server::sameServerUrl("https://Report.example/", "https://report.example"));
  EXPECT_FALSE(server::sameServerUrl("https://report.example/", "https://other.example/"));
}

}  // namespace
}  // namespace netcheck::testing
