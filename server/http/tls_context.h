#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace netcheck::server {

// The server's TLS settings: TLS 1.2 and 1.3 only, ALPN http/1.1, the
// certificate chain and key from PEM files. reload() reads the files again;
// connections keep the context they started with, new handshakes use the
// new one.
class TlsContext {
 public:
  TlsContext(std::string certFile, std::string keyFile);

  // Reads the files; on failure keeps the context in use (if any) and
  // returns "FILE: why".
  std::string reload();
  // The context for a new connection; null before the first good reload().
  std::shared_ptr<boost::asio::ssl::context> current() const;

 private:
  std::string certFile_;
  std::string keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace netcheck::server
