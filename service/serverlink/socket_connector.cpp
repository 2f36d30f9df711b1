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

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ws_timeout comes from the server: keep it to a sane range.
constexpr int kMinWebsocketTimeout = 100;
constexpr int kMaxWebsocketTimeout = 300000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Base64 of the text encrypted with the connection password, URL-encoded.
std::string EncryptedParameter(std::string_view AText, const TBytes& APassword) {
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

  std::string macParameters;
  for (const std::string& mac : AMacs) {
    if (!macParameters.empty()) macParameters += "&";
    macParameters += "mac=" + EncodeUrlPart(mac);
  }
  std::string resource = uri.Path.empty() ? "/" : uri.Path;
  resource += "?hostname=" + EncodeUrlPart(AComputerName);
  resource += "&check=" + EncryptedParameter(AComputerName, AConnectionPassword);
  resource += "&" + macParameters;
  for (const std::string& mac : AMacs) resource += "&sm=" + EncryptedParameter(mac, AConnectionPassword);
  target.Resource = std::move(resource);
  return target;
}

std::string MakePacketId() {
  TBytes random = TCrypto::RandomBytes(kPacketIdBytes);
  std::uint8_t* bytes = random.data();
  // The version and variant bits of a random GUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return PacketIdFromBytes(bytes);
}

TBytes PacketIdToBytes(std::string_view APacketId) {
  TBytes bytes(kPacketIdBytes, 0);
  if (APacketId.size() != 2 * kPacketIdBytes) return bytes;
  for (std::size_t i = 0; i < kPacketIdBytes; ++i) {
    const int high = HexValue(APacketId[2 * i]);
    const int low = HexValue(APacketId[2 * i + 1]);
    if (high < 0 || low < 0) return TBytes(kPacketIdBytes, 0);
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

std::string PacketIdFromBytes(const std::uint8_t* ABytes) {
  std::string id;
  id.reserve(2 * kPacketIdBytes);
  for (std::size_t i = 0; i < kPacketIdBytes; ++i) {
    id += kHexDigits[ABytes[i] >> 4];
    id += kHexDigits[ABytes[i] & 0x0F];
  }
  return id;
}

TBytes BuildNoChangeMessage(std::string_view APacketId, std::string_view ANoChangeCode) {
  TBytes message = PacketIdToBytes(APacketId);
  std::uint64_t code = 0;
  const auto [end, error] = std::from_chars(ANoChangeCode.data(), ANoChangeCode.data() + ANoChangeCode.size(), code);
  if (error != std::errc() || end != ANoChangeCode.data() + ANoChangeCode.size()) code = 0;
  message.push_back(static_cast<std::uint8_t>((code >> 16) & 0xFF));
  message.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
  message.push_back(static_cast<std::uint8_t>(code & 0xFF));
  return message;
}

TSocketConnector::TSocketConnector(const TSettings& ASettings, ILinkState& AState,
                                   TServerRequestHandler& AServerRequests)
    : FSettings(ASettings), FState(AState), FServerRequests(AServerRequests) {}

TSocketConnector::~TSocketConnector() { DropConnection(); }

std::shared_ptr<TWebsocketClient> TSocketConnector::Client() const {
  std::lock_guard lock(FLock);
  return FConnection;
}

void TSocketConnector::StartConnection() {
  std::lock_guard connecting(FConnectLock);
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
    if (old) old->Close();
    old.reset();

    std::vector<std::string> macs;
    GetPciMacAddresses(macs);
    TWebsocketClientOptions options;
    options.Target = BuildWebsocketTarget(FSettings.GuardServerURL(), TWinUtils::GetComputerNetName(), macs, password);
    options.Timeout = std::chrono::milliseconds(
        std::clamp(FSettings.WebsocketTimeout(), kMinWebsocketTimeout, kMaxWebsocketTimeout));
    options.MaxMessageSize = kMaxMessageSize;
    if (options.Target.Secure) {
      options.CAFile = Trim(TUtils::ReadRegistryKey("ServerCAFile"));
      options.NoVerify = Trim(TUtils::ReadRegistryKey("TLSNoVerify")) == "1";
      if (options.NoVerify) TLogger::Warning("TLS certificate verification is switched off (TLSNoVerify) for the websocket");
    }
    TLogger::Fine("Opening websocket to " + options.Target.Host + ":" + options.Target.Port);

    auto client = std::make_shared<TWebsocketClient>(
        std::move(options), [this](const TBytes& AData) { return HandleBinaryData(AData); },
        [] { TLogger::Fine("Websocket opened"); }, [] { TLogger::Fine("Websocket closed with unknown reason"); });
    {
      // Visible before connecting, so that SetStopping can abandon the attempt.
      std::lock_guard lock(FLock);
      FConnection = client;
    }
    if (FStopping.load()) client->Cancel();
    try {
      client->Connect();
    } catch (...) {
      {
        std::lock_guard lock(FLock);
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
  return client && client->Send(AData);
}

bool TSocketConnector::GetConnected() const {
  const auto client = Client();
  return client && client->Connected();
}

void TSocketConnector::SetStopping(bool Value) {
  FStopping.store(Value);
  if (!Value) return;
  if (const auto client = Client(); client && !client->Connected()) client->Cancel();
}

TBytes TSocketConnector::HandleBinaryData(const TBytes& AData) {
  TLogger::Fine("Websocket read binary data");
  if (AData.size() == kShortAnswerSize) {
    const std::string id = PacketIdFromBytes(AData.data());
    TLogger::Fine("Received websocket short answer with id " + id);
    if (!FState.DeliverResponse(id, std::string(1, static_cast<char>(AData[kPacketIdBytes])))) {
      TLogger::Fine("Unexpected response id");
    }
    return {};
  }
  TBytes reply = FServerRequests.DoHandleServerRequest(AData);
  if (!reply.empty()) TLogger::Fine(fmt::format("result size {}", reply.size()));
  return reply;
}

}  // namespace kestrum
