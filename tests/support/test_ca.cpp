#include "tests/support/test_ca.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/child_process.h"

namespace kestrum::testing {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

void Openssl(const std::vector<std::string>& AArgs, const std::string& AFolder) {
  const auto [code, output] = ChildProcess::Run(kOpenssl, AArgs, {}, AFolder + "/openssl.out");
  if (code != 0) throw std::runtime_error("openssl failed: " + output);
}

}  // namespace

TTestCertificates MakeTestCertificates(const std::string& AFolder) {
  TTestCertificates made{AFolder + "/ca.pem", AFolder + "/server.pem", AFolder + "/server.key"};
  const std::string caKey = AFolder + "/ca.key";
  const std::string request = AFolder + "/server.csr";
  const std::string extensions = AFolder + "/server.ext";
  // -nodes leaves the keys unencrypted, so the server can load its key without a passphrase.
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", caKey,
           "-out", made.CaFile, "-days", "2", "-subj", "/CN=Kestrum test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          AFolder);
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           made.KeyFile, "-out", request, "-subj", "/CN=Kestrum test lab server"},
          AFolder);
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before the signing step reads it.
  std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  // -CAcreateserial makes the CA's serial file on first use; the certificate, like the CA, is
  // valid for two days.
  Openssl({"x509", "-req", "-in", request, "-CA", made.CaFile, "-CAkey", caKey, "-CAcreateserial", "-out",
           made.CertificateFile, "-days", "2", "-extfile", extensions},
          AFolder);
  return made;
}

}  // namespace kestrum::testing
