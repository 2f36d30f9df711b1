#pragma once
// The station's requests to the lab server: the encrypted state exchange and
// check-user request under the connection password, and the requests keyed by a
// one-time nonce (registration, connection test, station directory, station
// registration, autologon information). Each call uses only its own objects, so
// any thread may call at any time.
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "platform/types.h"

namespace kestrum {

// The outcome of an exchange with the lab server (one byte; the order is fixed).
enum TRequestResult : std::uint8_t {
  rrError,                 // transport or HTTP failure, unknown one-byte answer, undecodable body
  rrNotRecognizeResponse,  // the byte 0xF0
  rrDecryptFailed,         // the byte 0xF1: the server could not decrypt the request
  rrOk,                    // a body that decrypted to valid UTF-8 text
  rrNoChange,              // the byte 0xF2
  rrStationBanned,         // the byte 0xF3
};

// "rrError", "rrOk", ...; "rr?" and the number for a value out of range.
std::string RequestResultName(TRequestResult AResult);

struct TRequestAnswer {
  std::string Text;  // UTF-8; empty unless Result is rrOk
  TRequestResult Result = rrError;
};

class TCommunicationModule {
 public:
  // Called with the socket's error code when an exchange fails on a socket
  // error; only connection resets (ECONNRESET) are handed on.
  using TSocketErrorHandler = std::function<void(int ASystemError)>;

  // The state packet ("i_am_alive", "i_am_turning_off") to the guard URL. An empty
  // ANoChangeCode leaves the "nochange" parameter out. An empty connection
  // password sends nothing and answers rrError.
  static TRequestAnswer Communicate(std::string_view APacket, const TBytes& AConnectionPassword,
                                    const TSettings& ASettings, std::string_view ANoChangeCode);
  // A check-user request to the check-user URL; empty password as above.
  static TRequestAnswer CheckUser(std::string_view ARequest, const TBytes& AConnectionPassword,
                                  const TSettings& ASettings);
  // The same to a check-user address taken earlier (a check that may outlive
  // the settings it started with).
  static TRequestAnswer CheckUserAt(std::string_view ARequest, const TBytes& AConnectionPassword,
                                    const std::string& ACheckUserUrl);

  // A server answer: one byte is a status code; anything else must decrypt under
  // AKey with valid padding to valid UTF-8, else rrError and a warning
  // "decode response error=...". The stream is read from its start.
  static TRequestAnswer DecodeResponse(std::istream& AResponse, const TBytes& AKey);
  static TRequestAnswer DecodeResponse(const TBytes& AResponse, const TBytes& AKey);

  // "mac=...&mac=..." for the station's PCI adapters; empty when there is none.
  static std::string GetMacAddressParameters();
  // "hostname=<the computer name, URL-encoded>&<the MAC parameters>": the query
  // by which the lab server's servlets know the station.
  static std::string StationQuery();
  // The same with the command of a "dataxchange" request between the host name
  // and the MAC parameters: "hostname=..&command=<ACommand, URL-encoded>&<MACs>".
  static std::string StationQuery(std::string_view ACommand);

  // Nonce-keyed requests (the answer is encrypted with the nonce).
  static TRequestAnswer RegisterMe(const TSettings& ASettings);
  static TRequestAnswer TestConnection(const TSettings& ASettings);
  static TRequestAnswer GetStationDirectory(const TSettings& ASettings);
  static TRequestAnswer RegisterStation(std::string_view AMessage, const TSettings& ASettings);
  static TRequestAnswer GetAutoLogonInfo(const TSettings& ASettings);

  // The watchdog's counter of connection resets; an empty function removes it.
  static void SetSocketErrorHandler(TSocketErrorHandler AHandler);

  // A fresh nonce: two random numbers 0..65534 from the system's random source,
  // in decimal, one after the other (2 to 10 digits).
  static std::string MakeNonce();
  // The registration token of a nonce: the nonce encrypted under the
  // Base64-decoded password hash, in Base64, URL-encoded. Raises for a password
  // hash that is not Base64.
  static std::string MakeRegistrationToken(std::string_view ANonce, std::string_view APasswordHash);

 private:
  static TRequestAnswer SendEncrypted(std::string_view AText, const TBytes& AConnectionPassword,
                                      const std::string& AUrl, std::string_view ANoChangeCode);
};

}  // namespace kestrum
