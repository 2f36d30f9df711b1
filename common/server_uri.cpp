#include "common/server_uri.h"

#include <algorithm>
#include <cctype>

#include "common/utils.h"

namespace kestrum {

namespace {

constexpr std::string_view kDefaultServerPort = "8080";
constexpr std::string_view kDefaultServerPath = "/kestrum";

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Characters that can never stand in a host name; a blank here is a typing
// error that would otherwise reach the HTTP client as a broken request.
bool IsBadHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("[]@/\\?#<>\"{}|^`:").find(c) != std::string_view::npos;
}

bool IsIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

bool IsZoneChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// An IPv6 literal, optionally with a zone ("fe80::1%25eth0" as written in addresses).
bool IsIpv6Literal(std::string_view host) {
  const auto percent = host.find('%');
  const std::string_view address = host.substr(0, percent);
  if (address.find(':') == std::string_view::npos || !std::all_of(address.begin(), address.end(), IsIpv6Char)) {
    return false;
  }
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = host.substr(percent + 1);
  return !zone.empty() && std::all_of(zone.begin(), zone.end(), IsZoneChar);
}

std::string ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw EUriError("Invalid port");
  }
  const int value = std::stoi(std::string(text));
  if (value < 1 || value > 65535) throw EUriError("Invalid port");
  return std::to_string(value);
}

int DefaultPort(std::string_view protocol) {
  if (protocol == "http") return 80;
  if (protocol == "https") return 443;
  if (protocol == "ftp") return 21;
  return -1;
}

}  // namespace

TUri TUri::Parse(std::string_view AText) {
  TUri uri;
  const auto schemeEnd = AText.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
      std::isalpha(static_cast<unsigned char>(AText.front())) == 0 ||
      !std::all_of(AText.begin(), AText.begin() + static_cast<std::ptrdiff_t>(schemeEnd), IsSchemeChar)) {
    throw EUriError("Missing or invalid scheme");
  }
  uri.Protocol = LowerCase(AText.substr(0, schemeEnd));
  std::string_view rest = AText.substr(schemeEnd + 3);

  const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authorityEnd);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    uri.Username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) uri.Password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw EUriError("Invalid IPv6 host");
    const std::string_view host = authority.substr(1, close - 1);
    if (!IsIpv6Literal(host)) throw EUriError("Invalid IPv6 host");
    uri.Host = std::string(host);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw EUriError("Invalid host");
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    if (std::any_of(host.begin(), host.end(), IsBadHostChar)) throw EUriError("Invalid host");
    uri.Host = std::string(host);
  }
  if (uri.Host.empty()) throw EUriError("Empty host");
  if (hasPort) uri.Port = ParsePort(portText);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    uri.Bookmark = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    uri.Params = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  uri.Path = std::string(rest);
  return uri;
}

std::string TUri::FullUri() const {
  std::string result = Protocol + "://";
  if (!Username.empty() || !Password.empty()) {
    result += Username;
    if (!Password.empty()) result += ":" + Password;
    result += "@";
  }
  result += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (!Port.empty() && std::stoi(Port) != DefaultPort(Protocol)) result += ":" + Port;
  result += Path;
  if (!Params.empty()) result += "?" + Params;
  if (!Bookmark.empty()) result += "#" + Bookmark;
  return result;
}

std::string DeriveServerUri(std::string_view AURI) {
  std::string text = Trim(AURI);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!StartsWithText(text, "http://") && !StartsWithText(text, "https://")) {
    text.insert(0, "http://");
  }
  TUri uri = TUri::Parse(text);
  // The server's servlets listen on 8080 unless told otherwise, also behind https.
  if (uri.Port.empty()) uri.Port = kDefaultServerPort;
  if (uri.Path.empty() || uri.Path == "/") uri.Path = kDefaultServerPath;
  return uri.FullUri();
}

std::string RedactUriPassword(std::string_view AURI) {
  std::string text(AURI);
  const auto schemeEnd = text.find("://");
  const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  // Look for the user information up to the query, even past a slash: a
  // password may hold one, and hiding too much in a log line costs nothing.
  const auto end = std::min(text.find_first_of("?#", start), text.size());
  const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return text;
  const auto colon = text.find(':', start);
  if (colon == std::string::npos || colon >= at || colon + 1 == at) return text;
  text.replace(colon + 1, at - colon - 1, "***");
  return text;
}

std::optional<std::string> PlainHttpServerWarning(std::string_view AServerUrl) {
  if (Trim(AServerUrl).empty()) return std::nullopt;
  std::string base;
  try {
    base = DeriveServerUri(AServerUrl);
  } catch (const EUriError&) {
    return std::nullopt;
  }
  if (!StartsWithText(base, "http://")) return std::nullopt;
  // The registration's nonce leaves about 32 bits to guess and the server may
  // rely on its format, so only the transport can protect the password.
  return "The lab server address " + RedactUriPassword(base) +
         " is plain http: anyone who records one registration recovers the connection password offline in "
         "minutes. Use an https address";
}

std::string ServletUrl(std::string_view ABase, std::string_view AWord) {
  std::string result(ABase);
  if (result.empty() || result.back() != '/') result += '/';
  result += AWord;
  return result;
}

}  // namespace kestrum
