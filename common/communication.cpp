/*
 * Builds and sends the station's HTTP requests to the lab server and turns each answer into a
 * TRequestAnswer. State and check-user exchanges go through SendEncrypted. It encrypts the body
 * under the connection password and decodes the answer under that same key. The nonce-keyed
 * requests draw a fresh nonce, send it as a token encrypted under the settings' password hash, and
 * decode the answer under the nonce itself through ExchangeUnderNonce. Each public request catches
 * its own std::exception failures and answers with a default rrError. The socket-error handler is
 * the only state shared between calls, and connection resets reach it through HandleSocketError
 * under a mutex.
 */
#include "common/communication.h"

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>

#include "common/crypto.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/mac_address.h"
#include "common/url_encoding.h"
#include "common/utils.h"
#include "common/win_utils.h"

namespace kestrum {

namespace {

// Sixty seconds for the state exchange, check-user, registration, station registration and
// autologon requests; the test and directory requests use the short limit below.
constexpr int kReadTimeoutMs = 60000;
// The connection test and the station directory are asked for interactively.
constexpr int kShortReadTimeoutMs = 2000;

// A function-local static is built on first use, so the lock exists before any caller whatever the
// order of static initialisation; it guards only the handler below.
std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}

// The single handler shared by every thread; it is read and written only while HandlerLock is
// held.
TCommunicationModule::TSocketErrorHandler& Handler() {
  static TCommunicationModule::TSocketErrorHandler handler;
  return handler;
}

// Any error code but ECONNRESET, and an empty handler, end with no call; a std::exception thrown
// by the handler is logged as a warning instead of reaching the failed request's caller.
void HandleSocketError(int ASystemError) {
  // Only resets count toward the watchdog's restart.
  if (ASystemError != ECONNRESET) return;
  // The handler is copied under the lock and called after the lock is released, so a handler that
  // calls SetSocketErrorHandler does not deadlock and a slow handler does not hold up setters.
  TCommunicationModule::TSocketErrorHandler handler;
  {
    std::lock_guard lock(HandlerLock());
    handler = Handler();
  }
  if (!handler) return;
  try {
    handler(ASystemError);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("socket error handler failed ") + e.what());
  }
}

// A number in 0..65534, uniformly, from the system's random source.
unsigned RandomNonceNumber() { return TCrypto::RandomNumber(65534); }

// The station's computer name as it goes into a URL.
std::string HostName() { return EncodeUrlPart(TWinUtils::GetComputerNetName()); }

// The strings are taken by value and moved in, so a URL the caller built as a temporary is not
// copied again.
THttpRequest MakeRequest(std::string AMethod, std::string AUrl, int AReadTimeoutMs) {
  THttpRequest request;
  request.Method = std::move(AMethod);
  request.Url = std::move(AUrl);
  request.ReadTimeoutMs = AReadTimeoutMs;
  return request;
}

// The nonce stays with the caller to decrypt the answer; only the token, which is the nonce
// encrypted under the password hash, goes into the request.
struct TNonceRequest {
  std::string Nonce;
  std::string Token;
};

// Raises when the random source fails or the password hash is not Base64; each public request
// method catches this in its own try block.
TNonceRequest NewNonceRequest(const TSettings& ASettings) {
  TNonceRequest result;
  result.Nonce = TCommunicationModule::MakeNonce();
  result.Token = TCommunicationModule::MakeRegistrationToken(result.Nonce, ASettings.PasswordHash());
  return result;
}

// The last steps of every nonce-keyed request: send, decode under the nonce, and
// turn a failure into rrError.
TRequestAnswer ExchangeUnderNonce(const THttpRequest& ARequest, const std::string& ANonce, bool AHandleSocketErrors) {
  // An HTTP error is logged and, when the caller asks, its system error goes to HandleSocketError;
  // any other std::exception is only logged. Both end in a default answer: rrError with empty
  // text.
  try {
    const THttpResponse response = SendHttpRequest(ARequest);
    // The nonce's bytes serve as the key: MakeKey takes up to the first 16 of them and fills the
    // rest with 0x01, so a 7-digit nonce leaves nine 0x01 bytes.
    return TCommunicationModule::DecodeResponse(response.Body, ToBytes(ANonce));
  } catch (const EHttpError& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
    if (AHandleSocketErrors) HandleSocketError(e.SystemError());
  } catch (const std::exception& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
  }
  return {};
}

// The station's secret never goes to a log.
void LogPasswordHashPlaceholder() { TLogger::Fine("hash=***"); }

}  // namespace

// Each enumerator has its own case; a value outside them, possible because the underlying type is
// a byte, falls through to "rr?" and its number, e.g. 9 gives "rr?9".
std::string RequestResultName(TRequestResult AResult) {
  switch (AResult) {
    case rrError: return "rrError";
    case rrNotRecognizeResponse: return "rrNotRecognizeResponse";
    case rrDecryptFailed: return "rrDecryptFailed";
    case rrOk: return "rrOk";
    case rrNoChange: return "rrNoChange";
    case rrStationBanned: return "rrStationBanned";
  }
  return "rr?" + std::to_string(static_cast<int>(AResult));
}

// Replaces the shared handler under the lock; a request that already copied the old handler still
// finishes with that copy.
void TCommunicationModule::SetSocketErrorHandler(TSocketErrorHandler AHandler) {
  std::lock_guard lock(HandlerLock());
  Handler() = std::move(AHandler);
}

// Two draws in 0..65534 joined in decimal with no separator: 42 and 7 give "427", and 65534 and
// 65534 give "6553465534".
std::string TCommunicationModule::MakeNonce() {
  const unsigned first = RandomNonceNumber();
  const unsigned second = RandomNonceNumber();
  return std::to_string(first) + std::to_string(second);
}

// The hash's decoded bytes become the key through MakeKey inside Encrypt; the Base64 text is
// URL-encoded because it can contain '+', '/' and '=', which carry meaning in a query string.
std::string TCommunicationModule::MakeRegistrationToken(std::string_view ANonce, std::string_view APasswordHash) {
  const TBytes key = TBase64::DecodeBase64(APasswordHash);
  return EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(ANonce), key)));
}

std::string TCommunicationModule::GetMacAddressParameters() { return kestrum::GetMacAddressParameters(); }

std::string TCommunicationModule::StationQuery() { return "hostname=" + HostName() + "&" + GetMacAddressParameters(); }

std::string TCommunicationModule::StationQuery(std::string_view ACommand) {
  return "hostname=" + HostName() + "&command=" + EncodeUrlPart(ACommand) + "&" + GetMacAddressParameters();
}

// clear() drops eof and fail flags left by an earlier read; without it seekg(0) does nothing on a
// failed stream and the body reads as empty.
TRequestAnswer TCommunicationModule::DecodeResponse(std::istream& AResponse, const TBytes& AKey) {
  AResponse.clear();
  AResponse.seekg(0);
  const TBytes body{std::istreambuf_iterator<char>(AResponse), std::istreambuf_iterator<char>()};
  return DecodeResponse(body, AKey);
}

// Exactly one byte is a status code, and an unlisted byte leaves the default rrError. An empty
// body is no status: Decrypt rejects its length, so it ends as rrError with a warning.
TRequestAnswer TCommunicationModule::DecodeResponse(const TBytes& AResponse, const TBytes& AKey) {
  TRequestAnswer answer;
  if (AResponse.size() == 1) {
    switch (AResponse.front()) {
      case 0xF0: answer.Result = rrNotRecognizeResponse; break;
      case 0xF1: answer.Result = rrDecryptFailed; break;
      case 0xF2: answer.Result = rrNoChange; break;
      case 0xF3: answer.Result = rrStationBanned; break;
      default: break;
    }
    return answer;
  }
  try {
    // Exceptions from Decrypt or the UTF-8 check are caught below, so Text is set only together
    // with rrOk.
    std::string text = BytesToString(TCrypto::Decrypt(AResponse, AKey));
    // A wrong key can leave valid padding by chance; such garbage is no answer.
    if (!IsValidUtf8(text)) throw ECryptoError("The answer is not valid UTF-8 text");
    answer.Text = std::move(text);
    answer.Result = rrOk;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("decode response error=") + e.what());
  }
  return answer;
}

// The query carries the host name, an optional nochange code and the MAC parameters, in that
// order. The body is AText encrypted under the connection password, and the answer is decoded
// under the same password.
TRequestAnswer TCommunicationModule::SendEncrypted(std::string_view AText, const TBytes& AConnectionPassword,
                                                   const std::string& AUrl, std::string_view ANoChangeCode) {
  TLogger::Fine("Requesting the server");
  try {
    THttpRequest request = MakeRequest("POST", AUrl + "?hostname=" + HostName(), kReadTimeoutMs);
    if (!ANoChangeCode.empty()) request.Url += "&nochange=" + EncodeUrlPart(ANoChangeCode);
    request.Url += "&" + GetMacAddressParameters();
    request.Body = TCrypto::Encrypt(ToBytes(AText), AConnectionPassword);
    TLogger::Finest("Request string - " + request.Url);
    const THttpResponse response = SendHttpRequest(request);
    // Linux has no ANSI code page: the answer stays the UTF-8 text it is.
    return DecodeResponse(response.Body, AConnectionPassword);
  } catch (const EHttpError& e) {
    TLogger::Warning(std::string("communicate error ") + e.what());
    // Only HTTP errors reach the socket-error handler; other exceptions, such as one from
    // encryption, are only logged.
    HandleSocketError(e.SystemError());
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("communicate error ") + e.what());
  }
  return {};
}

TRequestAnswer TCommunicationModule::Communicate(std::string_view APacket, const TBytes& AConnectionPassword,
                                                 const TSettings& ASettings, std::string_view ANoChangeCode) {
  // Without it the key would be the publicly known default block.
  if (AConnectionPassword.empty()) {
    TLogger::Warning("No connection password: state is not exchanged");
    return {};
  }
  return SendEncrypted(APacket, AConnectionPassword, ASettings.GuardServerURL(), ANoChangeCode);
}

TRequestAnswer TCommunicationModule::CheckUser(std::string_view ARequest, const TBytes& AConnectionPassword,
                                               const TSettings& ASettings) {
  return CheckUserAt(ARequest, AConnectionPassword, ASettings.CheckUserURL());
}

// Passes an empty nochange code, so the check-user query never carries that parameter.
TRequestAnswer TCommunicationModule::CheckUserAt(std::string_view ARequest, const TBytes& AConnectionPassword,
                                                 const std::string& ACheckUserUrl) {
  if (AConnectionPassword.empty()) {
    TLogger::Warning("No connection password: the user is not checked with the server");
    return {};
  }
  return SendEncrypted(ARequest, AConnectionPassword, ACheckUserUrl, {});
}

// The only nonce-keyed request whose socket errors are handed to HandleSocketError. The outer
// catch covers failures in drawing the nonce, building the token or building the URL.
TRequestAnswer TCommunicationModule::RegisterMe(const TSettings& ASettings) {
  try {
    TLogger::Fine("Registering at the server");
    const TNonceRequest nonce = NewNonceRequest(ASettings);
    const std::string url = ASettings.GuardServerURL() + "?register_me=" + nonce.Token + "&f=13" +
                            "&platform=Win32NT&guard_port=" + std::to_string(ASettings.ListenerPort()) +
                            "&hostname=" + HostName() + "&" + GetMacAddressParameters();
    TLogger::Fine("Register URL=" + url);
    return ExchangeUnderNonce(MakeRequest("GET", url, kReadTimeoutMs), nonce.Nonce, true);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
  }
  return {};
}

// Uses the two-second read limit and does not hand socket errors to the handler.
TRequestAnswer TCommunicationModule::TestConnection(const TSettings& ASettings) {
  try {
    const TNonceRequest nonce = NewNonceRequest(ASettings);
    LogPasswordHashPlaceholder();
    const std::string url = ASettings.GuardServerURL() + "?test=" + nonce.Token + "&hostname=" + HostName() +
                            "&" + GetMacAddressParameters();
    return ExchangeUnderNonce(MakeRequest("GET", url, kShortReadTimeoutMs), nonce.Nonce, false);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
  }
  return {};
}

TRequestAnswer TCommunicationModule::GetStationDirectory(const TSettings& ASettings) {
  try {
    const TNonceRequest nonce = NewNonceRequest(ASettings);
    LogPasswordHashPlaceholder();
    // The query holds only the token, with no host name or MAC parameters.
    const std::string url = ASettings.GuardServerURL() + "?give_station_register=" + nonce.Token;
    return ExchangeUnderNonce(MakeRequest("GET", url, kShortReadTimeoutMs), nonce.Nonce, false);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
  }
  return {};
}

TRequestAnswer TCommunicationModule::RegisterStation(std::string_view AMessage, const TSettings& ASettings) {
  try {
    const TNonceRequest nonce = NewNonceRequest(ASettings);
    LogPasswordHashPlaceholder();
    // A POST whose body is encrypted under the nonce itself; the nonce reaches the server only
    // inside the token, encrypted under the password hash.
    THttpRequest request = MakeRequest("POST", ASettings.GuardServerURL() + "?add_ws=" + nonce.Token, kReadTimeoutMs);
    request.Body = TCrypto::Encrypt(ToBytes(AMessage), ToBytes(nonce.Nonce));
    return ExchangeUnderNonce(request, nonce.Nonce, false);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
  }
  return {};
}

TRequestAnswer TCommunicationModule::GetAutoLogonInfo(const TSettings& ASettings) {
  try {
    TLogger::Fine("Trying to get autologon info from server");
    const TNonceRequest nonce = NewNonceRequest(ASettings);
    // Goes to the autologon URL rather than the guard URL and carries the token in a "key"
    // parameter; the answer is decrypted under the nonce like the other nonce-keyed requests.
    const std::string url = ASettings.AutoLogonInfoURL() + "?key=" + nonce.Token + "&f=13" + "&platform=Win32NT" +
                            "&hostname=" + HostName() + "&" + GetMacAddressParameters();
    TLogger::Fine("Autologon info URL=" + url);
    return ExchangeUnderNonce(MakeRequest("GET", url, kReadTimeoutMs), nonce.Nonce, false);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("web request failed ") + e.what());
  }
  return {};
}

}  // namespace kestrum
