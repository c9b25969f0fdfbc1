/*
 * Builds the /download/ page from a checked DownloadSet by turning each DownloadFile into mustache
 * data and rendering the compiled-in template download.mustache, with the visitor's own system
 * listed first. The stylesheet comes from the same compiled-in templates. sizeText formats byte
 * counts for the page. A template that fails to render is thrown as std::logic_error rather than
 * returned as text.
 */
#include "downloads/download_page.h"

#include <algorithm>
#include <cstdio>
#include <kainjow/mustache.hpp>
#include <stdexcept>

namespace netcheck::server {
namespace {

namespace mustache = kainjow::mustache;
using Data = mustache::data;

// The loader accepts only windows, macos or linux as a system, so any value that is not the first
// two can be labelled Linux.
std::string_view systemLabel(std::string_view system) {
  if (system == "windows") return "Windows";
  if (system == "macos") return "macOS";
  return "Linux";
}

Data stepsData(const std::vector<StartStep>& steps) {
  Data list(Data::type::list);
  for (const StartStep& step : steps) {
    Data item;
    item["text"] = step.text;
    Data commands(Data::type::list);
    for (const std::string& command : step.commands) commands.push_back(command);
    item["commands"] = std::move(commands);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::string sizeText(std::uint64_t bytes) {
  char shortText[32];
  // The short form uses 1,048,576-byte units labelled MB: 4,512,345 bytes gives 4.3.
  std::snprintf(shortText, sizeof shortText, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  std::string digits = std::to_string(bytes);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the count of digits left is a multiple of three: for
    // "4512345" (7 digits) that is before index 1 (6 left) and index 4 (3 left), giving 4,512,345.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return std::string(shortText) + "（" + grouped + " 字节）";
}

std::string renderDownloadPage(const DownloadSet& set, std::string_view visitor) {
  // The visitor's own system first; otherwise the manifest's order.
  std::vector<const DownloadFile*> order;
  for (const DownloadFile& file : set.files) order.push_back(&file);
  // stable_partition keeps the manifest's order within each group. A visitor of "phone" or ""
  // matches no file, so the order stays as it is.
  std::stable_partition(order.begin(), order.end(),
                        [visitor](const DownloadFile* file) { return file->system == visitor; });
  Data packages(Data::type::list);
  int index = 0;
  for (const DownloadFile* file : order) {
    Data item;
    // Numbering starts at 1 and follows the reordered list, not the manifest's order.
    item["index"] = std::to_string(++index);
    item["suggested"] = file->system == visitor;
    item["title"] = file->title;
    item["file"] = file->file;
    item["system"] = file->system;
    item["systemLabel"] = std::string(systemLabel(file->system));
    item["architecture"] = file->architecture;
    item["version"] = file->version;
    item["sizeText"] = sizeText(file->size);
    item["sha256"] = file->sha256;
    item["serverUrl"] = file->serverUrl;
    item["probeDomain"] = file->probeDomain;
    item["hasSteps"] = !file->steps.empty();
    item["steps"] = stepsData(file->steps);
    packages.push_back(std::move(item));
  }
  Data data;
  data["serverUrl"] = set.serverUrl;
  data["phone"] = visitor == "phone";
  data["known"] = !visitor.empty();
  data["packages"] = std::move(packages);
  mustache::mustache page{std::string(downloadTemplate("download.mustache"))};
  std::string html = page.render(data);
  // Template errors show up only through is_valid after render, so the check has to come after the
  // call.
  if (!page.is_valid()) throw std::logic_error("download.mustache: " + page.error_message());
  return html;
}

std::string_view downloadStylesheet() { return downloadTemplate("download.css"); }

}  // namespace netcheck::server
