#pragma once
// The lab server's base address: a small URI parser and the derivation of the
// base address from what an administrator or the server typed in.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrum {

// An address that cannot be taken apart; the text never repeats the address,
// which may hold a password.
class EUriError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parts of an absolute address "scheme://user:password@host:port/path?params#fragment".
struct TUri {
  std::string Protocol;  // lower case
  std::string Username;
  std::string Password;
  std::string Host;  // an IPv6 host without its brackets
  std::string Port;  // digits, or empty when none was given
  std::string Path;  // path and document together, "" or starting with "/"
  std::string Params;
  std::string Bookmark;

  // Raises EUriError for anything that is not an absolute address with a usable
  // host: no scheme, an empty host, blanks or stray characters in the host, a
  // port that is not a number from 1 to 65535.
  static TUri Parse(std::string_view AText);
  // The address put together again; the port is left out when it is the
  // scheme's default (80 http, 443 https, 21 ftp).
  std::string FullUri() const;
};

// The base address of the fallback used while no server address is set.
inline constexpr std::string_view kFallbackServerUri = "http://127.0.0.1/kestrum";

// The base address for a server address as entered: trimmed, backslashes turned
// into slashes, "http://" in front unless it has http:// or https://, port 8080
// when none is given, path "/kestrum" when nothing follows the host. The input
// must not be blank (the caller handles that); raises EUriError.
std::string DeriveServerUri(std::string_view AURI);

// The text with the password of its user information replaced by "***", for logs.
std::string RedactUriPassword(std::string_view AURI);

// The warning for a server address (as entered) whose base address is plain
// http: the registration can be recorded and the connection password recovered
// from it. Nothing for https, for a blank address (no server is set) and for one
// that cannot be read (reported where it is used). The text holds the address
// without its password.
std::optional<std::string> PlainHttpServerWarning(std::string_view AServerUrl);

// base + "/" (unless it ends with one) + word.
std::string ServletUrl(std::string_view ABase, std::string_view AWord);

}  // namespace kestrum
