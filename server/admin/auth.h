#pragma once

#include <memory>
#include <optional>
#include <string>

#include "admin/login_pool.h"
#include "admin/login_throttle.h"
#include "admin/pages.h"
#include "admin/view_context.h"
#include "downloads/download_catalog.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

struct AdminSettings {
  int loginThreads = 2;                 // --login-threads: argon2id checks at once
  std::size_t loginQueuePerThread = 8;  // checks waiting, per login thread
  std::size_t loginTableSize = LoginThrottle::kDefaultTableSize;  // --login-table-size
  std::shared_ptr<const ViewContext> view;  // null: defaultViewContext()
  LoginPool::QueueWatcher loginQueueWatcher;  // for /metrics; may be empty
  // The packages offered at /download/; null when serve has no --downloads.
  std::shared_ptr<const DownloadCatalog> downloads;
  std::string publicUrl;  // --public-url; empty when not given
};

// Who may see the admin side: the login form and its check, sessions kept
// in the store behind a cookie, CSRF tokens, bearer tokens for the data API
// and the per-address throttle of logins. Blocks on the store; the password
// checks run on a pool of their own.
class AdminAuth {
 public:
  // `store` must outlive this.
  AdminAuth(RecordStore& store, AdminSettings settings);

  // A signed-in operator: the store's key of the session, and the session.
  struct SignedIn {
    std::string idHash;
    AdminSession session;

    PageUser pageUser() const { return {session.user, session.csrfToken, session.scope}; }
  };

  // The live session the request's cookie names, if any.
  std::optional<SignedIn> sessionOf(const HttpRequest& request);
  // The scope the request may read the data API in: a valid
  // "Authorization: Bearer ID.SECRET" gives its token's, or, without that
  // header, a session its administrator's; nullopt when it may not.
  std::optional<RegionScope> dataScope(const HttpRequest& request);

  // GET /admin/login: the form, or the overview for one already signed in.
  HttpResponse loginPage(const HttpRequest& request);
  // POST /admin/login: counts the attempt against the client, then checks
  // the password on the login pool and starts a session; `reply` is called
  // from there, or at once with 503 when the pool's queue is full.
  void login(const HttpRequest& request, Reply reply);
  // POST /admin/logout: ends the session.
  HttpResponse logout(const HttpRequest& request, const SignedIn& signedIn);

 private:
  // Absent without the header; a refused token is an absent scope.
  std::optional<std::optional<RegionScope>> bearerScope(const HttpRequest& request);
  HttpResponse loginForm(const HttpRequest& request, int status, const std::string& error,
                         const std::string& userName);
  HttpResponse lockedOut(const HttpRequest& request, const std::string& user, std::int64_t wait);
  HttpResponse checkPassword(const HttpRequest& request, const std::string& user,
                             const std::string& password);

  RecordStore& store_;
  AdminSettings settings_;
  LoginThrottle throttle_;
  // Last, so that it is joined before what its jobs use goes away.
  LoginPool pool_;
};

}  // namespace netcheck::server
