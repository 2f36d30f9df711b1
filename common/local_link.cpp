/*
 * Encodes and decodes the local link between the service and its UI modules. Bodies are encrypted
 * with a 16-byte link key. Commands are sealed as an 8-byte counter, the cipher text and an
 * HMAC-SHA256 made with a key derived from the link key. TCommandCounter refuses any command whose
 * counter is not above the last one accepted. The builders write each command or answer either
 * through pugixml or as fmt text, and the readers take parsed nodes and throw ELinkError or
 * ERefusedCommand. AppendSettings strips "password_hash" from whatever settings pass through, so
 * any path that sends settings should use it.
 */
#include "common/local_link.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/link_xml.h"
#include "common/utils.h"
#include "common/xml_input.h"
#include "platform/platform.h"

namespace kestrum::locallink {

// Raw output without a declaration keeps the document on one line, the form every builder here
// returns.
std::string ToText(const pugi::xml_document& ADocument) {
  std::ostringstream out;
  ADocument.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// Prints a single node; SetSettingsCommand uses it to splice children into fmt-built text.
std::string ToText(const pugi::xml_node& ANode) {
  std::ostringstream out;
  ANode.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

pugi::xml_node NewCommand(pugi::xml_document& ADocument, const char* AName) {
  pugi::xml_node root = ADocument.append_child("command");
  root.append_attribute("name") = AName;
  return root;
}

void AppendText(pugi::xml_node AParent, const char* AName, std::string_view AValue) {
  AParent.append_child(AName).text().set(std::string(AValue).c_str());
}

void AppendInteger(pugi::xml_node AParent, const char* AName, long long AValue) {
  AParent.append_child(AName).text().set(AValue);
}

// Children written here use "true"/"false"; only the fmt-built commands use FormatBoolean's
// "-1"/"0".
void AppendBoolean(pugi::xml_node AParent, const char* AName, bool AValue) {
  AppendText(AParent, AName, AValue ? "true" : "false");
}

namespace {

// Each parameter becomes a "param" child with the name as an attribute and the value as its text.
void AppendParams(pugi::xml_node AParent, const std::vector<TLinkParam>& AParams) {
  for (const TLinkParam& param : AParams) {
    pugi::xml_node node = AParent.append_child("param");
    node.append_attribute("name") = param.Name.c_str();
    node.text().set(param.Value.c_str());
  }
}

// Format-built commands carry booleans as "-1" and "0".
const char* FormatBoolean(bool AValue) { return AValue ? "-1" : "0"; }

// Gives text such as <command name="set_lock_status"
// key="7"><lock_status>…</lock_status></command>, with the child name both opening and closing the
// element.
std::string OneChildCommand(std::string_view AName, std::uint32_t AKey, std::string_view AChild,
                            std::string_view AValue) {
  return fmt::format("<{0} {1}=\"{2}\" {3}=\"{4}\"><{5}>{6}</{5}></{0}>", "command", "name", AName, "key", AKey, AChild,
                     AValue);
}

// The settings element as given for transfer, re-checked on the way out: whatever
// the caller passed, the station secret never reaches a UI module.
void AppendSettings(pugi::xml_node AParent, std::string_view ASettingsXml) {
  // Empty or blank input still yields an empty "settings" element. Any other input must parse, and
  // its root must be "settings".
  if (Trim(ASettingsXml).empty()) {
    AParent.append_child("settings");
    return;
  }
  pugi::xml_document settings;
  pugi::xml_node root = ParseLinkXml(ASettingsXml, settings);
  if (std::string_view(root.name()) != "settings") {
    throw ELinkError(fmt::format("Settings element expected, not {}", root.name()));
  }
  while (pugi::xml_node secret = root.child("password_hash")) root.remove_child(secret);
  AParent.append_copy(root);
}

// The "banners" element is always present. Only the children of the given root are copied,
// whatever that root is named.
void AppendBanners(pugi::xml_node AParent, std::string_view ABannersXml) {
  pugi::xml_node banners = AParent.append_child("banners");
  if (Trim(ABannersXml).empty()) return;
  pugi::xml_document source;
  const pugi::xml_node root = ParseLinkXml(ABannersXml, source);
  for (const pugi::xml_node& child : root.children()) banners.append_copy(child);
}

// admin_unlock and unlock_sl share this layout and differ only in the command name.
std::string PasswordRequest(const char* AName, std::uint32_t ASessionId, std::string_view APassword,
                            std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, AName);
  root.append_attribute("key") = AKey;
  root.append_attribute("session_id") = ASessionId;
  AppendText(root, "password", APassword);
  return ToText(document);
}

void CheckKey(const TBytes& AKey) {
  // A short key would be filled up with the cipher's public default bytes.
  if (AKey.size() != kLinkKeySize) throw ELinkError("The link key must be 16 bytes");
}

// The sealed command's layout is the counter, then the cipher text, then a seal of kSealSize
// bytes.
constexpr std::size_t kCounterSize = 8;
constexpr std::size_t kSealSize = 32;
constexpr std::string_view kSealKeyLabel = "Kestrum Guard local link command seal";

// The MAC has a key of its own: the link key is the cipher's.
TBytes SealKey(const TBytes& AKey) {
  CheckKey(AKey);
  return TCrypto::HmacSha256(AKey, ToBytes(kSealKeyLabel));
}

// The counter and the cipher text, as the MAC covers them and the wire carries them.
TBytes SealedPart(std::uint64_t ACounter, const std::uint8_t* ACipher, std::size_t ASize) {
  TBytes part(kCounterSize);
  for (std::size_t i = 0; i < kCounterSize; ++i) part[i] = static_cast<std::uint8_t>(ACounter >> (8 * (7 - i)));
  part.insert(part.end(), ACipher, ACipher + ASize);
  return part;
}

// Both socket paths are built under this folder, as the platform's folders map it.
std::string RunFolder() { return platform::Current().GetFolders().Path("/run/kestrum-guard/"); }

}  // namespace

TBytes NewLinkKey() { return TCrypto::RandomBytes(kLinkKeySize); }

std::uint32_t NewMessageKey() { return TCrypto::RandomNumber(kMaxMessageKey); }

// Checks the key, then encrypts the UTF-8 bytes of the text.
TBytes EncryptBody(const TBytes& AKey, std::string_view AText) {
  CheckKey(AKey);
  return TCrypto::Encrypt(ToBytes(AText), AKey);
}

// Crypto failures become ELinkError, so callers catch a single type. Plain text that is not valid
// UTF-8 is refused as well.
std::string DecryptBody(const TBytes& AKey, const TBytes& ABody) {
  CheckKey(AKey);
  std::string text;
  try {
    text = BytesToString(TCrypto::Decrypt(ABody, AKey));
  } catch (const ECryptoError& e) {
    throw ELinkError(e.what());
  }
  if (!IsValidUtf8(text)) throw ELinkError("The body is not UTF-8 text");
  return text;
}

std::string DecryptBody(const TBytes& AKey, std::string_view ABody) { return DecryptBody(AKey, ToBytes(ABody)); }

// Loads through LoadOutsideXml and requires a document element, so a blank or comment-only text
// throws too.
pugi::xml_node ParseLinkXml(std::string_view AText, pugi::xml_document& ADocument) {
  const TXmlLoadResult result = LoadOutsideXml(ADocument, AText);
  if (!result) throw ELinkError(fmt::format("Not an XML document: {}", result.Description));
  const pugi::xml_node root = ADocument.document_element();
  if (!root) throw ELinkError("Not an XML document: no element");
  return root;
}

pugi::xml_node RequiredChild(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_node child = ANode.child(AName);
  if (!child) throw ELinkError(fmt::format("Element {} is missing", AName));
  return child;
}

// TryStrToInt decides the accepted form, and anything it rejects throws.
int ReadLinkInt(std::string_view AText) {
  const auto value = TryStrToInt(AText);
  if (!value) throw ELinkError(fmt::format("'{}' is not an integer", AText));
  return *value;
}

std::string LinkUrl(int APort) { return fmt::format("http://127.0.0.1:{}/", APort); }

std::string DeskLinkSocketPath() { return RunFolder() + "stationdesk.sock"; }

// Session 3 gives RunFolder() + "commands/3.sock".
std::string CommandSocketPath(std::uint32_t ASessionId) {
  return fmt::format("{}commands/{}.sock", RunFolder(), ASessionId);
}

// The MAC covers the counter and the cipher text together, so neither can be changed or swapped
// without breaking the seal.
TBytes SealCommand(const TBytes& AKey, std::uint64_t ACounter, std::string_view AText) {
  const TBytes cipher = EncryptBody(AKey, AText);
  TBytes body = SealedPart(ACounter, cipher.data(), cipher.size());
  const TBytes seal = TCrypto::HmacSha256(SealKey(AKey), body);
  body.insert(body.end(), seal.begin(), seal.end());
  return body;
}

// The body must hold at least 8 + 32 = 40 bytes. The seal is checked before anything is decrypted,
// and only then is the counter read back big-endian. The counter is not compared here;
// TCommandCounter::Accept does that.
TOpenedCommand OpenCommand(const TBytes& AKey, std::string_view ABody) {
  if (ABody.size() < kCounterSize + kSealSize) throw ERefusedCommand("the command carries no seal");
  const std::size_t sealed = ABody.size() - kSealSize;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(ABody.data());
  const TBytes expected = TCrypto::HmacSha256(SealKey(AKey), TBytes(bytes, bytes + sealed));
  if (!TCrypto::SameSecret(BytesToString(expected), ABody.substr(sealed))) {
    throw ERefusedCommand("its seal does not hold");
  }
  TOpenedCommand command;
  for (std::size_t i = 0; i < kCounterSize; ++i) command.Counter = command.Counter << 8 | bytes[i];
  command.Text = DecryptBody(AKey, TBytes(bytes + kCounterSize, bytes + sealed));
  return command;
}

// std::max means the floor can only rise; a lower value is ignored.
void TCommandCounter::RaiseFloor(std::uint64_t AFloor) {
  std::lock_guard lock(FLock);
  FLast = std::max(FLast, AFloor);
}

// Opening and checking the seal run outside the lock, and only the comparison and update are
// locked. With a last counter of 5, a command with 5 is refused, 6 is accepted, and after 9 a late
// 7 is refused. A refused command leaves the last counter unchanged.
std::string TCommandCounter::Accept(const TBytes& AKey, std::string_view ABody) {
  TOpenedCommand command = OpenCommand(AKey, ABody);
  std::lock_guard lock(FLock);
  if (command.Counter <= FLast) {
    throw ERefusedCommand(fmt::format("its counter {} is not above {}", command.Counter, FLast));
  }
  FLast = command.Counter;
  return std::move(command.Text);
}

std::uint64_t TCommandCounter::Last() const {
  std::lock_guard lock(FLock);
  return FLast;
}

const std::string& StubPage() {
  // A function-local static is built once, and its first use is thread-safe.
  static const std::string kPage =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head><title>Bad request</title></head>\n"
      "<body>\n"
      "<h1>Bad request</h1>\n"
      "<p>Your browser sent a request that this server could not understand.</p>\n"
      "<p>HTTP Error 400 - Request is badly formed.</p>\n"
      "</body>\n"
      "</html>\n";
  return kPage;
}

// Whatever TryStrToBool rejects is tried as a signed run of digits of any length: "12345678901"
// reads true, "-0" reads false, and "+" or "1.5" give nullopt.
std::optional<bool> ParseLinkBool(std::string_view AText) {
  if (const auto value = TryStrToBool(AText)) return value;
  // Integers too long for 32 bits are still integers: non-zero is true.
  std::string digits = Trim(AText);
  std::string_view rest = digits;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return rest.find_first_not_of('0') != std::string_view::npos;
}

bool ReadLinkBool(std::string_view AText) {
  const auto value = ParseLinkBool(AText);
  if (!value) throw ELinkError(fmt::format("'{}' is not a boolean", AText));
  return *value;
}

// ---- Commands from the service to the UI module -------------------------------

std::string GetScreenshotCommand(int AWidth, int AHeight, bool ANativeResolution, std::string_view AStamp,
                                 std::uint32_t AKey) {
  // Unlike most commands, this one carries the key as a child element, after the other children.
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "get_screenshot");
  AppendInteger(root, "width", AWidth);
  AppendInteger(root, "height", AHeight);
  AppendBoolean(root, "nat_res", ANativeResolution);
  AppendText(root, "stamp", AStamp);
  AppendInteger(root, "key", AKey);
  return ToText(document);
}

std::string SendMessageCommand(std::string_view AMessage, std::string_view ATitle, double AExpires,
                               std::string_view AMessageId) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "send_message");
  AppendText(root, "message", AMessage);
  AppendText(root, "title", ATitle);
  // The shortest text that reads back as the same day count; never an exponent
  // for the dates a message can carry.
  const bool expires = std::isfinite(AExpires) && AExpires > 0;
  // fmt writes the shortest text that reads back as the same double: 45000.25 gives "45000.25".
  // NaN, infinities, zero and negative values all give "0".
  AppendText(root, "expires", expires ? fmt::format("{}", AExpires) : std::string("0"));
  // id is left out when empty.
  if (!AMessageId.empty()) AppendText(root, "id", AMessageId);
  return ToText(document);
}

std::string CancelMessageCommand(std::string_view AMessageId) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "cancel_message");
  AppendText(root, "id", AMessageId);
  return ToText(document);
}

std::string SendBannersCommand(const pugi::xml_node& ABanners) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "send_banners");
  pugi::xml_node banners = root.append_child("banners");
  // Copies the children of the given node, not the node itself, into a fresh "banners" element.
  for (const pugi::xml_node& child : ABanners.children()) banners.append_copy(child);
  return ToText(document);
}

std::string SetLockStatusCommand(TLockedStatus AStatus, std::uint32_t AKey) {
  return OneChildCommand("set_lock_status", AKey, "lock_status", LockedStatusName(AStatus));
}

std::string SetLoginStatusCommand(bool AValue, std::uint32_t AKey) {
  // The child has the same name as the command.
  return OneChildCommand("set_login_status", AKey, "set_login_status", FormatBoolean(AValue));
}

std::string SetSLUserCheckedCommand(bool AValue, std::uint32_t AKey) {
  return OneChildCommand("set_sl_user_checked", AKey, "set_sl_user_checked", FormatBoolean(AValue));
}

std::string LogoutCommand(std::uint32_t AKey) {
  // Has no children, but keeps an explicit close tag instead of a self-closing one.
  return fmt::format("<{0} {1}=\"{2}\" {3}=\"{4}\"></{0}>", "command", "name", "logout", "key", AKey);
}

// Each switch becomes a "switch" child with the name as an attribute and the value as its text.
void AppendUISwitches(pugi::xml_node AParent, const std::vector<TUISwitch>& ASwitches) {
  pugi::xml_node list = AParent.append_child("ui_switches");
  for (const TUISwitch& item : ASwitches) {
    pugi::xml_node node = list.append_child("switch");
    node.append_attribute("name") = item.Name.c_str();
    node.text().set(item.Value.c_str());
  }
}

std::vector<TUISwitch> ReadUISwitches(const pugi::xml_node& AParent) {
  std::vector<TUISwitch> switches;
  // A missing "ui_switches" element yields an empty list.
  for (const pugi::xml_node& node : AParent.child("ui_switches").children("switch")) {
    switches.push_back({node.attribute("name").value(), node.text().get()});
  }
  return switches;
}

std::string SetSettingsCommand(std::string_view ASettingsXml, const std::vector<TUISwitch>& ASwitches,
                               std::uint32_t AKey) {
  // Settings and switches are built in a scratch document. Each top-level child is printed on its
  // own and joined into the fmt-built command. AppendSettings may throw before any text is made.
  pugi::xml_document content;
  AppendSettings(content, ASettingsXml);
  AppendUISwitches(content, ASwitches);
  std::string children;
  for (const pugi::xml_node& child : content.children()) children += ToText(child);
  return fmt::format("<{0} {1}=\"{2}\" {3}=\"{4}\">{5}</{0}>", "command", "name", "set_settings", "key", AKey,
                     children);
}

std::string UIResponse(bool AResult, std::uint32_t AKey) {
  // Self-closing, with result and key as its only attributes.
  return fmt::format("<{} {}=\"{}\" {}=\"{}\"/>", "response", "result", AResult ? "true" : "false", "key", AKey);
}

// ---- Requests from the UI module to the service ----------------------------------

std::string GetStatusRequest(int APort, std::uint32_t ASessionId, std::uint32_t AKey, bool ALockHoldsInput) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "get_status");
  root.append_attribute("key") = AKey;
  AppendInteger(root, "port", APort);
  AppendInteger(root, "session_id", ASessionId);
  // lock_holds_input is written only when it is false.
  if (!ALockHoldsInput) root.append_child("lock_holds_input").text().set("false");
  return ToText(document);
}

std::string AdminUnlockRequest(std::uint32_t ASessionId, std::string_view APassword, std::uint32_t AKey) {
  return PasswordRequest("admin_unlock", ASessionId, APassword, AKey);
}

std::string LogoffSessionRequest(std::uint32_t ASessionId, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "logoff_session");
  root.append_attribute("key") = AKey;
  root.append_attribute("session_id") = ASessionId;
  return ToText(document);
}

std::string LockLostRequest(std::uint32_t ASessionId, std::string_view AReason, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "lock_lost");
  root.append_attribute("key") = AKey;
  root.append_attribute("session_id") = ASessionId;
  // Sets the text directly; the result matches AppendText.
  root.append_child("reason").text().set(std::string(AReason).c_str());
  return ToText(document);
}

std::string UnlockSLRequest(std::uint32_t ASessionId, std::string_view APassword, std::uint32_t AKey) {
  return PasswordRequest("unlock_sl", ASessionId, APassword, AKey);
}

std::string CheckLoginRequest(std::string_view AUserName, std::string_view APassword, bool AIsMACorrect,
                              const std::vector<TLinkParam>& AParams, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "check_login");
  root.append_attribute("key") = AKey;
  AppendText(root, "username", AUserName);
  AppendText(root, "password", APassword);
  AppendBoolean(root, "ma", AIsMACorrect);
  AppendParams(root, AParams);
  return ToText(document);
}

std::string ProcessLoginRequest(std::string_view AUserName, int ASessionLimit, int AAlertInterval, bool AHideTimer,
                                const std::vector<TLinkParam>& AParams, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = NewCommand(document, "process_login");
  root.append_attribute("key") = AKey;
  AppendText(root, "username", AUserName);
  AppendInteger(root, "session_limit", ASessionLimit);
  AppendInteger(root, "alert_interval", AAlertInterval);
  AppendBoolean(root, "hide_timer", AHideTimer);
  AppendParams(root, AParams);
  return ToText(document);
}

// Written as a "response" root with the key as an attribute. lock_status is sent as the status's
// ordinal, not its name. The settings lose "password_hash" in AppendSettings, like those in
// set_settings.
std::string StatusAnswer(const TStatusAnswer& AAnswer, std::uint32_t AKey) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("response");
  root.append_attribute("key") = AKey;
  AppendText(root, "hostname", AAnswer.Hostname);
  AppendInteger(root, "lock_status", LockedStatusOrdinal(AAnswer.LockStatus));
  AppendBoolean(root, "login_status", AAnswer.LoginStatus);
  AppendBoolean(root, "custom_auth", AAnswer.CustomAuth);
  AppendBoolean(root, "enable_sl", AAnswer.EnableSL);
  AppendBoolean(root, "sl_user_checked", AAnswer.SLUserChecked);
  AppendSettings(root, AAnswer.SettingsXml);
  AppendBanners(root, AAnswer.BannersXml);
  AppendUISwitches(root, AAnswer.UISwitches);
  // Written through to_string because AppendInteger takes a long long, which cannot hold every
  // uint64 counter.
  AppendText(root, "command_counter", std::to_string(AAnswer.CommandCounter));
  AppendInteger(root, "logon_time", AAnswer.LogonTime);
  AppendBoolean(root, "multi_session", AAnswer.MultiSession);
  return ToText(document);
}

std::uint64_t ReadCommandCounter(const pugi::xml_node& AStatusAnswer) {
  const pugi::xml_node node = AStatusAnswer.child("command_counter");
  // A missing counter reads 0. One that is present but empty, signed, or out of range throws:
  // "18446744073709551616" overflows and is refused.
  if (!node) return 0;
  const std::string text = Trim(node.text().get());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ELinkError(fmt::format("'{}' is no command counter", text));
  }
  return value;
}

std::int64_t ReadLogonTime(const pugi::xml_node& AStatusAnswer) {
  const std::string text = Trim(AStatusAnswer.child("logon_time").text().get());
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Lenient where the counter reader is strict: a missing, malformed or negative logon time reads
  // 0.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value;
}

}  // namespace kestrum::locallink
