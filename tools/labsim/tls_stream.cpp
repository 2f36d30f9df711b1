/*
 * Serves TLS over an accepted socket with OpenSSL. TTlsContext loads the server certificate chain
 * and key once. Each TTlsStream is built on a connected socket and runs the handshake in its
 * constructor. After that it offers blocking reads and writes bounded by a timeout, plus the local
 * and remote addresses. A failure to set up or complete the handshake raises std::runtime_error
 * with OpenSSL's earliest queued error.
 */
#include "tools/labsim/tls_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "tools/labsim/http_link.h"

namespace kestrum::labsim {

namespace {

std::string LastTlsError() {
  // Only the earliest queued error is taken, and an empty queue gives "no detail".
  const unsigned long code = ERR_get_error();
  if (code == 0) return "no detail";
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A signal restarts poll with the whole timeout. A timeout (0) or any other error answers
    // false.
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

TTlsContext::TTlsContext(const std::string& ACertificateFile, const std::string& AKeyFile) {
  FContext = SSL_CTX_new(TLS_server_method());
  if (FContext == nullptr) throw std::runtime_error("cannot create a TLS context: " + LastTlsError());
  // Handshakes below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(FContext, ACertificateFile.c_str()) != 1) {
    const std::string detail = LastTlsError();
    // The context is freed here because the destructor never runs for a constructor that throws.
    SSL_CTX_free(FContext);
    throw std::runtime_error("cannot use the certificate " + ACertificateFile + ": " + detail);
  }
  // The key must be PEM and must match the certificate's public key.
  if (SSL_CTX_use_PrivateKey_file(FContext, AKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(FContext) != 1) {
    const std::string detail = LastTlsError();
    SSL_CTX_free(FContext);
    throw std::runtime_error("cannot use the key " + AKeyFile + ": " + detail);
  }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(FContext); }

TTlsStream::TTlsStream(const TTlsContext& AContext, int fd, std::chrono::milliseconds timeout)
    : FFd(fd), FTimeout(timeout) {
  // The socket blocks; these bound each read and write, the handshake's too.
  timeval limit{};
  // Milliseconds are split into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  FSsl = SSL_new(AContext.Get());
  if (FSsl == nullptr || SSL_set_fd(FSsl, fd) != 1) {
    // SSL_free accepts a null pointer, so this covers both a failed SSL_new and a failed
    // SSL_set_fd.
    SSL_free(FSsl);
    throw std::runtime_error("cannot set up TLS: " + LastTlsError());
  }
  if (SSL_accept(FSsl) != 1) {
    const std::string detail = LastTlsError();
    SSL_free(FSsl);
    throw std::runtime_error("TLS handshake failed: " + detail);
  }
}

TTlsStream::~TTlsStream() {
  // SSL_shutdown sends the close alert without waiting for the peer's alert, and its result is not
  // checked.
  SSL_shutdown(FSsl);
  SSL_free(FSsl);
}

bool TTlsStream::WaitReadable(std::chrono::milliseconds timeout) const {
  // poll on the socket cannot see bytes that OpenSSL has already decrypted and buffered, so those
  // are checked first.
  return SSL_pending(FSsl) > 0 || WaitFor(FFd, POLLIN, timeout);
}

bool TTlsStream::is_readable() const { return WaitReadable(FTimeout); }

bool TTlsStream::is_writable() const { return WaitFor(FFd, POLLOUT, FTimeout); }

ssize_t TTlsStream::read(char* ptr, size_t size) {
  if (!is_readable()) return -1;
  const int n = SSL_read(FSsl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (n > 0) return n;
  // Answers 0 only for the peer's orderly TLS close; a timeout or any other error gives -1.
  return SSL_get_error(FSsl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

ssize_t TTlsStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  const int n = SSL_write(FSsl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  return n > 0 ? n : -1;
}

// The flag picks the peer's address (true) or this side's address (false).
void TTlsStream::get_remote_ip_and_port(std::string& ip, int& port) const { PeerAddress(FFd, true, ip, port); }

void TTlsStream::get_local_ip_and_port(std::string& ip, int& port) const { PeerAddress(FFd, false, ip, port); }

}  // namespace kestrum::labsim
