#include "report_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tls_server/listen_socket.h"

namespace netcheck {

const tlstest::TestCertificates& sharedCertificates() {
  static const tlstest::TestCertificates certificates;
  return certificates;
}

ClientData sampleRecord() {
  ClientData data;
  data.School = "测试学校";
  data.LocalIP = "198.51.100.5";
  data.PublicIP = "203.0.113.9";
  data.ConfiguredDNS = "198.51.100.53";
  data.InterfacesInfo = "en0|198.51.100.5|198.51.100.53";
  data.Routes = "Routing tables\n\nInternet:\ndefault 198.51.100.1 UGScg en0\n";
  data.OutboundIF = "en0 (198.51.100.5)";
  data.C4Result = "1.1.1.1 (中国电信)";
  return data;
}

int unusedLoopbackPort() {
  int socket = tlstest::openListeningSocket("127.0.0.1", 0);
  int port = tlstest::boundPort(socket);
  close(socket);
  return port;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace netcheck
