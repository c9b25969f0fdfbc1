#pragma once

#include <optional>
#include <string>

#include "admin/login_throttle.h"
#include "admin/pages.h"
#include "http/message.h"
#include "store/record_store.h"

namespace netcheck::server {

struct AdminSettings {
  bool secureCookies = true;  // false under --plain-http
};

// Who may see the admin side: the login form and its check, sessions kept
// in the store behind a cookie, CSRF tokens, bearer tokens for the data API
// and the per-address throttle of failed logins. Blocks on the store and on
// argon2id.
class AdminAuth {
 public:
  // `store` must outlive this.
  AdminAuth(RecordStore& store, AdminSettings settings);

  // A signed-in operator: the store's key of the session, and the session.
  struct SignedIn {
    std::string idHash;
    AdminSession session;

    PageUser pageUser() const { return {session.user, session.csrfToken}; }
  };

  // The live session the request's cookie names, if any.
  std::optional<SignedIn> sessionOf(const HttpRequest& request);
  // Whether the request may read the data API: a valid
  // "Authorization: Bearer ID.SECRET" or, without that header, a session.
  bool mayReadData(const HttpRequest& request);

  // GET /admin/login: the form, or the overview for one already signed in.
  HttpResponse loginPage(const HttpRequest& request);
  // POST /admin/login: checks the password and starts a session.
  HttpResponse login(const HttpRequest& request);
  // POST /admin/logout: ends the session.
  HttpResponse logout(const HttpRequest& request, const SignedIn& signedIn);

 private:
  std::string cookie(std::string_view name, const std::string& value, std::string_view path,
                     std::int64_t maxAge) const;
  std::optional<bool> bearerAllows(const HttpRequest& request);
  HttpResponse loginForm(const HttpRequest& request, int status, const std::string& error,
                         const std::string& userName);
  HttpResponse lockedOut(const HttpRequest& request, const std::string& user, std::int64_t wait);

  RecordStore& store_;
  AdminSettings settings_;
  LoginThrottle throttle_;
};

}  // namespace netcheck::server
