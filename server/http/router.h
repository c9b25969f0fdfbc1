#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace netcheck::server {

// Where a handler runs: on the I/O thread that read the request, or on the
// pool for work that blocks (password hashing, store queries).
enum class RunOn { kIOThread, kBlockingPool };

// A matched route: the handler, where it runs, and the name the metrics and
// logs use for it (the registered path; "other" for unknown paths).
struct Route {
  const Handler* handler = nullptr;
  RunOn runOn = RunOn::kIOThread;
  std::string_view name;
};

// Maps request paths to handlers: exact paths, and prefixes that take the
// path itself and everything below it ("/admin" takes "/admin" and
// "/admin/x", not "/administrator"). Unknown paths go to the fallback.
class Router {
 public:
  void add(std::string path, Handler handler, RunOn runOn = RunOn::kIOThread);
  void addPrefix(std::string prefix, Handler handler, RunOn runOn = RunOn::kIOThread);
  void setFallback(Handler handler);

  // The route for `path` (without the query); never without a handler once
  // a fallback is set.
  Route find(std::string_view path) const;

 private:
  struct Entry {
    std::string path;
    Handler handler;
    RunOn runOn;
    bool prefix;
  };
  std::vector<Entry> entries_;
  Handler fallback_;
};

}  // namespace netcheck::server
