#include "admin/admin_handler.h"

#include <exception>
#include <memory>
#include <string_view>

#include "admin/admin_log.h"
#include "admin/credentials.h"
#include "admin/data_api.h"
#include "admin/downloads_page.h"
#include "admin/names_page.h"
#include "admin/page_handlers.h"
#include "admin/query_fields.h"
#include "admin/region_pages.h"
#include "admin/responses.h"

namespace netcheck::server {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

class AdminRouter {
 public:
  AdminRouter(RecordStore& store, AdminSettings settings)
      : store_(store),
        view_(settings.view ? settings.view : defaultViewContext()),
        auth_(store, settings),
        downloads_{settings.downloads, settings.publicUrl} {}

  // Answers `request` through `reply`, now or, for a login, from the login pool.
  void handle(const HttpRequest& request, Reply reply) {
    if (request.path() == "/admin/login" && request.method == "POST") {
      return auth_.login(request, std::move(reply));
    }
    reply(answer(request));
  }

 private:
  HttpResponse answer(const HttpRequest& request) {
    std::string_view path = request.path();
    if (path == "/admin") return redirectTo("/admin/");
    if (path == "/admin/static/admin.css") return stylesheet(request);
    if (path == "/admin/login") {
      if (request.method == "GET") return auth_.loginPage(request);
      return methodNotAllowed("GET, POST");
    }
    // The export from a signed-in browser answers a bad field with the
    // overview's form; a token gets the data API's JSON.
    if (path == "/admin/export.csv" && request.method == "GET") {
      if (auto signedIn = auth_.sessionOf(request)) {
        return exportPage(store_, request, signedIn->pageUser(), *view_);
      }
    }
    if (startsWith(path, "/admin/api/") || path == "/admin/export.csv" ||
        path == "/admin/never-seen.csv") {
      auto scope = auth_.dataScope(request);
      if (!scope) return dataApiUnauthorized();
      return dataApiResponse(store_, request, *view_, *scope);
    }

    auto signedIn = auth_.sessionOf(request);
    if (!signedIn) return redirectTo("/admin/login");
    if (path == "/admin/logout") {
      if (request.method != "POST") return methodNotAllowed("POST");
      return auth_.logout(request, *signedIn);
    }
    PageUser user = signedIn->pageUser();
    // Unregistered names have no region: only administrators of the whole
    // province see and assign them; to others the pages do not exist.
    bool namesPath =
        path == "/admin/names" || path == "/admin/names/assign" || path == "/admin/names/undo";
    if (namesPath && !user.scope.wholeProvince()) return pageNotFound(user);
    if (path == "/admin/names/assign" || path == "/admin/names/undo") {
      if (request.method != "POST") return methodNotAllowed("POST");
      return path == "/admin/names/assign" ? assignNamePost(store_, request, user)
                                           : undoNamePost(store_, request, user);
    }
    if (request.method != "GET") return methodNotAllowed("GET");
    if (path == "/admin/names") return namesPage(store_, request, user, *view_);
    if (path == "/admin/") return overviewPage(store_, request, user, *view_);
    if (path == "/admin/help") return helpPage(user, *view_);
    if (path == "/admin/regions") return regionsPage(store_, request, user, *view_);
    if (path == "/admin/never-seen") return neverSeenPage(store_, request, user, *view_);
    if (path == "/admin/downloads") return downloadsPage(request, user, downloads_);
    if (auto id = pathId(path, "/admin/schools/")) {
      return schoolPage(store_, request, user, *view_, *id);
    }
    if (auto id = pathId(path, "/admin/records/")) return recordPage(store_, user, *view_, *id);
    return pageNotFound(user);
  }

  RecordStore& store_;
  std::shared_ptr<const ViewContext> view_;
  AdminAuth auth_;
  DownloadsInfo downloads_;
};

}  // namespace

Handler makeAdminHandler(RecordStore& store, AdminSettings settings) {
  initCredentials();
  auto router = std::make_shared<AdminRouter>(store, settings);
  return [router](const HttpRequest& request, Reply reply) {
    // Over HTTPS a browser is told to come back only that way for a year.
    Reply answered = [https = request.overHttps, reply = std::move(reply)](HttpResponse response) {
      if (https) response.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
      reply(std::move(response));
    };
    try {
      router->handle(request, answered);
    } catch (const std::exception& error) {
      // The store failed (or a page could not be drawn): say so and keep serving.
      logAdminEvent({{"event", "admin_error"},
                     {"path", std::string(request.path())},
                     {"error", error.what()}});
      answered(storeFailed());
    }
  };
}

}  // namespace netcheck::server
