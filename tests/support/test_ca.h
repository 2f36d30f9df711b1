#pragma once
// A certificate authority of the test's own and a server certificate it
// signed for 127.0.0.1, made with the openssl tool: labsim serves HTTPS with
// them and the station trusts the CA through the key store's "ServerCAFile".
#include <string>

namespace kestrum::testing {

struct TTestCertificates {
  std::string CaFile;           // the CA's certificate (PEM)
  std::string CertificateFile;  // the server's, for 127.0.0.1 and localhost
  std::string KeyFile;
};

// Makes them in AFolder; raises std::runtime_error with openssl's output on failure.
TTestCertificates MakeTestCertificates(const std::string& AFolder);

}  // namespace kestrum::testing
