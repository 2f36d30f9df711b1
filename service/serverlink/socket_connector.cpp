/*
 * Builds the websocket address and keeps at most one shared client, which is opened, replaced or
 * closed on demand. StartConnection takes out any existing client, closes it, builds a new one and
 * connects it. DropConnection takes the client out and closes it. RefreshState chooses between the
 * two from the reconnect flag, the stopping flag and the websocket setting. FConnectLock lets only
 * one opening or dropping run at a time, while FLock guards only the pointer, which readers copy
 * through Client(). Received binary messages go from the client's callback through
 * HandleBinaryData to HandleWebsocketMessage, together with the link state and the request
 * handler.
 */
#include "service/serverlink/socket_connector.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/mac_address.h"
#include "common/server_uri.h"
#include "common/settings.h"
#include "common/url_encoding.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "service/serverlink/server_request.h"
#include "service/serverlink/websocket_client.h"

namespace kestrum {

namespace {

// ws_timeout comes from the server: keep it to a sane range.
constexpr int kMinWebsocketTimeout = 100;
constexpr int kMaxWebsocketTimeout = 300000;

// Base64 of the text encrypted with the connection password, URL-encoded.
std::string EncryptedParameter(std::string_view AText, const TBytes& APassword) {
  // The order is encrypt, then Base64, then URL-encode, so that the '+', '/' and '=' of Base64
  // reach the server intact inside the query.
  return EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(AText), APassword)));
}

}  // namespace

TWebsocketTarget BuildWebsocketTarget(std::string_view AGuardUrl, std::string_view AComputerName,
                                      const std::vector<std::string>& AMacs, const TBytes& AConnectionPassword) {
  const std::string url = std::string(AGuardUrl) + "7";
  const TUri uri = TUri::Parse(url);
  TWebsocketTarget target;
  target.Secure = StartsWithText(url, "https://");
  target.Host = uri.Host;
  target.Port = !uri.Port.empty() ? uri.Port : (uri.Protocol == "https" ? "443" : "80");

  // The "mac=" parameters keep the order of AMacs and are joined with "&". The "sm=" values added
  // below use the same order, so the n-th "sm" belongs to the n-th "mac".
  std::string macParameters;
  for (const std::string& mac : AMacs) {
    if (!macParameters.empty()) macParameters += "&";
    macParameters += "mac=" + EncodeUrlPart(mac);
  }
  // With path "/g", computer "PC" and one MAC "m1", the resource becomes
  // "/g?hostname=PC&check=<enc PC>&mac=m1&sm=<enc m1>".
  std::string resource = uri.Path.empty() ? "/" : uri.Path;
  resource += "?hostname=" + EncodeUrlPart(AComputerName);
  resource += "&check=" + EncryptedParameter(AComputerName, AConnectionPassword);
  resource += "&" + macParameters;
  for (const std::string& mac : AMacs) resource += "&sm=" + EncryptedParameter(mac, AConnectionPassword);
  target.Resource = std::move(resource);
  return target;
}

TSocketConnector::TSocketConnector(const TSettings& ASettings, ILinkState& AState,
                                   TServerRequestHandler& AServerRequests)
    : FSettings(ASettings), FState(AState), FServerRequests(AServerRequests) {}

TSocketConnector::~TSocketConnector() { DropConnection(); }

// Returns a copy of the shared pointer taken under FLock. A caller then uses the client outside
// the lock, and the client stays alive even if DropConnection or StartConnection swaps it out at
// the same time.
std::shared_ptr<TWebsocketClient> TSocketConnector::Client() const {
  std::lock_guard lock(FLock);
  return FConnection;
}

void TSocketConnector::StartConnection() {
  std::lock_guard connecting(FConnectLock);
  // Client() takes FLock while FConnectLock is held. The lock order is therefore FConnectLock
  // first, then FLock.
  if (const auto client = Client(); client && client->Connected()) return;
  if (FStopping.load()) return;
  // The check values would be encrypted with the public default key.
  const TBytes password = FState.ConnectionPassword();
  if (password.empty()) {
    TLogger::Fine("Websocket not opened: no connection password");
    return;
  }
  std::shared_ptr<TWebsocketClient> old;
  {
    std::lock_guard lock(FLock);
    old = std::move(FConnection);
  }
  try {
    // An exception from closing the old client reaches the outer catch. The attempt then ends with
    // FConnection empty.
    if (old) old->Close();
    old.reset();

    std::vector<std::string> macs;
    GetPciMacAddresses(macs);
    TWebsocketClientOptions options;
    options.Target = BuildWebsocketTarget(FSettings.GuardServerURL(), TWinUtils::GetComputerNetName(), macs, password);
    // The ws_timeout setting is clamped. For example, 50 becomes 100 ms and 1000000 becomes 300000
    // ms.
    options.Timeout = std::chrono::milliseconds(
        std::clamp(FSettings.WebsocketTimeout(), kMinWebsocketTimeout, kMaxWebsocketTimeout));
    options.MaxMessageSize = kMaxMessageSize;
    if (options.Target.Secure) {
      options.CAFile = Trim(TUtils::ReadRegistryKey("ServerCAFile"));
      options.NoVerify = Trim(TUtils::ReadRegistryKey("TLSNoVerify")) == "1";
      if (options.NoVerify) TLogger::Warning("TLS certificate verification is switched off (TLSNoVerify) for the websocket");
    }
    TLogger::Fine("Opening websocket to " + options.Target.Host + ":" + options.Target.Port);

    // The first callback returns the reply for each binary message and captures this. The
    // destructor's DropConnection closes the client before the connector goes away.
    auto client = std::make_shared<TWebsocketClient>(
        std::move(options), [this](const TBytes& AData) { return HandleBinaryData(AData); },
        [] { TLogger::Fine("Websocket opened"); }, [] { TLogger::Fine("Websocket closed with unknown reason"); });
    {
      // Visible before connecting, so that SetStopping can abandon the attempt.
      std::lock_guard lock(FLock);
      FConnection = client;
    }
    // SetStopping may have run after the check above but before the client was published, and then
    // it found nothing to cancel. This repeats the cancel so the attempt is still abandoned.
    if (FStopping.load()) client->Cancel();
    try {
      client->Connect();
    } catch (...) {
      {
        std::lock_guard lock(FLock);
        // Removes the failed client so that GetConnected and SendData see none. The exception is
        // then rethrown to the outer catch, which logs it.
        if (FConnection == client) FConnection.reset();
      }
      client->Close();
      throw;
    }
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Start web socket connection exception ") + e.what());
  }
}

void TSocketConnector::RefreshState() {
  try {
    // Opening needs all three conditions: reconnect requested, not stopping, and websockets
    // enabled. Any other combination drops the connection.
    if (FNeedToReconnect.load() && !FStopping.load() && FSettings.UseWebsockets()) {
      StartConnection();
    } else {
      DropConnection();
    }
  } catch (const std::exception& e) {
    TLogger::Info(std::string("refresh state exception ") + e.what());
  }
}

void TSocketConnector::DropConnection() {
  // Taking FConnectLock waits for an opening in progress to end. SetStopping(true) cancels such an
  // opening while it is not yet connected.
  std::lock_guard connecting(FConnectLock);
  std::shared_ptr<TWebsocketClient> client;
  {
    std::lock_guard lock(FLock);
    client = std::move(FConnection);
  }
  if (!client) return;
  try {
    client->Close();
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Drop connection failed ") + e.what());
  }
}

bool TSocketConnector::SendData(const TBytes& AData) {
  const auto client = Client();
  // Returns false when there is no client as well as when the client's Send fails.
  return client && client->Send(AData);
}

bool TSocketConnector::GetConnected() const {
  const auto client = Client();
  return client && client->Connected();
}

void TSocketConnector::SetStopping(bool Value) {
  FStopping.store(Value);
  if (!Value) return;
  // Only a client that is not yet connected is cancelled. An open connection stays until
  // DropConnection closes it.
  if (const auto client = Client(); client && !client->Connected()) client->Cancel();
}

TBytes TSocketConnector::HandleBinaryData(const TBytes& AData) {
  TLogger::Fine("Websocket read binary data");
  return HandleWebsocketMessage(AData, FState, FServerRequests);
}

}  // namespace kestrum
