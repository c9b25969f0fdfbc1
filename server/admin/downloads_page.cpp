/*
 * Builds the downloads page: publicDownloadLink picks the address schools open, groupMessage wraps
 * it in a notice to paste, and downloadsPage renders both with the catalog's current package set
 * into the admin layout. The set is read once per request, so the folder, server fields and every
 * package row come from the same set.
 */
#include "admin/downloads_page.h"

#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "admin/responses.h"
#include "admin/templates.h"
#include "downloads/download_page.h"

namespace netcheck::server {
namespace {

namespace mustache = kainjow::mustache;
using Data = mustache::data;

// Any other system value, including an empty or unknown one, is labelled Linux.
std::string_view systemLabel(const std::string& system) {
  if (system == "windows") return "Windows";
  if (system == "macos") return "macOS";
  return "Linux";
}

}  // namespace

std::string publicDownloadLink(const HttpRequest& request, const std::string& publicUrl) {
  if (!publicUrl.empty()) {
    std::string root = publicUrl;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/download/";
  }
  // The guess follows the request's Host header (localhost when absent) and whether this request
  // came over HTTPS; guessedLink tells the page it is a guess.
  std::string host(request.header("Host").value_or("localhost"));
  return std::string(request.overHttps ? "https://" : "http://") + host + "/download/";
}

std::string groupMessage(const std::string& link) {
  return "【网络检测】各位老师好！请在学校需要检测网络的电脑上（办公室、机房、多媒体教室各选几台）"
         "打开下面的链接，下载适合这台电脑的检测程序（Windows、Mac、Linux 都有），按页面上的步骤"
         "运行一次，输入学校全称后按回车。检测约需半分钟，结果自动上报，不需要另外发送。如果最后显示"
         "“上报失败”，请把整个窗口截图发到群里。\n下载链接：" +
         link;
}

HttpResponse downloadsPage(const HttpRequest& request, const PageUser& user,
                           const DownloadsInfo& info) {
  Data data;
  std::string link = publicDownloadLink(request, info.publicUrl);
  data["offered"] = info.catalog != nullptr;
  data["link"] = link;
  data["guessedLink"] = info.publicUrl.empty();
  data["message"] = groupMessage(link);
  Data packages(Data::type::list);
  if (info.catalog) {
    auto set = info.catalog->current();
    data["folder"] = set->folder;
    data["serverUrl"] = set->serverUrl;
    data["probeDomain"] = set->probeDomain;
    // Set only when a public root is configured and the package set names a different server
    // address.
    data["urlDiffers"] =
        !info.publicUrl.empty() && !sameServerUrl(set->serverUrl, info.publicUrl);
    data["publicUrl"] = info.publicUrl;
    for (const DownloadFile& file : set->files) {
      Data item;
      item["file"] = file.file;
      item["title"] = file.title;
      item["system"] = std::string(systemLabel(file.system));
      item["architecture"] = file.architecture;
      item["version"] = file.version;
      item["size"] = sizeText(file.size);
      item["sha256"] = file.sha256;
      item["commit"] = file.commit;
      packages.push_back(std::move(item));
    }
  }
  data["packages"] = std::move(packages);
  mustache::mustache page{std::string(adminTemplate("downloads.mustache"))};
  std::string content = page.render(data);
  // A broken template is a programming error, so it is thrown rather than answered as a page.
  if (!page.is_valid()) throw std::logic_error("downloads.mustache: " + page.error_message());
  return htmlResponse(200, renderInLayout(user, "下载检测程序", content));
}

}  // namespace netcheck::server
