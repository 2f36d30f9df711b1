#pragma once
// labsim's HTTPS: a server context made from a certificate and key file (the
// tests' own CA signs them), and an httplib stream over a TLS connection, so
// that the same HTTP front answers on both ports.
#include <openssl/ssl.h>

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrum::labsim {

class TTlsContext {
 public:
  // Raises std::runtime_error when the files cannot be used.
  TTlsContext(const std::string& ACertificateFile, const std::string& AKeyFile);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;
  SSL_CTX* Get() const { return FContext; }

 private:
  SSL_CTX* FContext = nullptr;
};

// One accepted connection after its TLS handshake. Every wait is bounded by
// the time-out (also inside a record that arrives in pieces).
class TTlsStream final : public httplib::Stream {
 public:
  // Runs the handshake; raises std::runtime_error when it fails.
  TTlsStream(const TTlsContext& AContext, int fd, std::chrono::milliseconds timeout);
  ~TTlsStream() override;
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return FFd; }
  bool WaitReadable(std::chrono::milliseconds timeout) const;

 private:
  int FFd;
  SSL* FSsl = nullptr;
  std::chrono::milliseconds FTimeout;
};

}  // namespace kestrum::labsim
