#pragma once
// The local link between the service and the UI module of each session: bodies
// encrypted with the session's link key, the texts of every command and request
// in both directions, the stub page and the fixed false answer. Both ends use
// this one codec.
//
// The link key is 16 random bytes per session, drawn by the service when it
// starts the session's UI module and handed over through an inherited pipe
// (descriptor kLinkKeyDescriptor of the UI module); it never appears on a command
// line or in an environment. The key is the cipher password as it is.
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/locked_status.h"
#include "platform/types.h"

namespace kestrum::locallink {

// The UI module's port when its status request names none (0).
constexpr int kFirstUIPort = 17171;
// The descriptor on which the UI module finds its command server's listening
// socket, bound by the service.
constexpr int kListenerDescriptor = 4;
// The descriptor on which the UI module reads its 16-byte link key.
constexpr int kLinkKeyDescriptor = 3;
constexpr std::size_t kLinkKeySize = 16;
// The basic-credentials user name of UI-module requests; the password field
// carries the decimal session id of the sending UI module.
constexpr std::string_view kUIUserName = "KestrumUI";
// Sent, encrypted, for a UI-module request that cannot be decrypted or parsed.
constexpr std::string_view kFalseAnswer = "<response result=\"false\" key=\"2097152\"/>";
constexpr std::string_view kStubPageLogLine = "The stub page has been outfitted to somebody";
// The largest message key ("key" attributes): keys are drawn from 0..kMaxMessageKey.
constexpr std::uint32_t kMaxMessageKey = 2097151;
// The content type of every body of the link, both ways: raw cipher bytes. A
// form type would have the HTTP library decode the body as form fields, and
// refuse one over 8 KiB.
constexpr std::string_view kContentType = "application/octet-stream";
// The largest request body either end accepts. The largest documents of the
// link are "set_settings" with the settings' lists, "send_banners" and
// "send_message" with the lab server's texts: tens of KiB. The screenshot
// travels as an answer, not a request, and has no such cap.
constexpr std::size_t kMaxRequestBodySize = 1024 * 1024;

// A body that does not decrypt under the key (length, padding) or is not UTF-8.
class ELinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 16 bytes from the system's random source.
TBytes NewLinkKey();
// A fresh message key in 0..kMaxMessageKey.
std::uint32_t NewMessageKey();

// The UTF-8 text encrypted with the link key.
TBytes EncryptBody(const TBytes& AKey, std::string_view AText);
// The reverse; ELinkError for a body of the wrong length, with invalid padding, or
// whose text is not valid UTF-8.
std::string DecryptBody(const TBytes& AKey, const TBytes& ABody);
std::string DecryptBody(const TBytes& AKey, std::string_view ABody);

// The root element of a decrypted text; ELinkError for a text that is not one
// well-formed XML document.
pugi::xml_node ParseLinkXml(std::string_view AText, pugi::xml_document& ADocument);
// The child that a message must have; ELinkError naming it when it is missing.
pugi::xml_node RequiredChild(const pugi::xml_node& ANode, const char* AName);
// A decimal integer; ELinkError for any other text.
int ReadLinkInt(std::string_view AText);

// "http://127.0.0.1:%d/".
std::string LinkUrl(int APort);

// ---- The link's Unix sockets --------------------------------------------------
// In a folder of root's on the machine's run folder ("<root>/run/kestrum-guard/").
// StationDesk's requests in an X11 session go to the socket of its account
// (TCP stays for the messenger and for a StationDesk that runs as the user);
// the service reaches each StationDesk's command server on a socket of its own,
// which only root can connect to.

std::string DeskLinkSocketPath();
std::string CommandSocketPath(std::uint32_t ASessionId);

// ---- Commands sealed against replay ------------------------------------------
// AES-ECB lets blocks of recorded commands be replayed, reordered and spliced:
// every command from the service carries the session's command counter, which
// the service keeps across StationDesk's restarts, and an HMAC-SHA-256 over the
// counter and the encrypted text, keyed with a key derived from the link key.
// On the wire: the counter (8 bytes, big-endian), the encrypted text, the MAC.

class ERefusedCommand : public ELinkError {
 public:
  using ELinkError::ELinkError;
};

TBytes SealCommand(const TBytes& AKey, std::uint64_t ACounter, std::string_view AText);

struct TOpenedCommand {
  std::uint64_t Counter = 0;
  std::string Text;
};
// The counter and text of a sealed command; ERefusedCommand when the seal does
// not hold (checked before anything is decrypted), ELinkError when the text
// does not decrypt.
TOpenedCommand OpenCommand(const TBytes& AKey, std::string_view ABody);

// The receiving end's memory of the counter: a command goes through once, and
// only after every command it accepted before.
class TCommandCounter {
 public:
  // No counter up to this one goes through (the service's value when this
  // receiver started, from its status answer).
  void RaiseFloor(std::uint64_t AFloor);
  // The text of a command whose seal holds and whose counter is above the last
  // accepted (which it becomes); ERefusedCommand saying why not.
  std::string Accept(const TBytes& AKey, std::string_view ABody);
  std::uint64_t Last() const;

 private:
  mutable std::mutex FLock;
  std::uint64_t FLast = 0;
};
// The "Bad request" page answered to anything but a POST.
const std::string& StubPage();

// Lenient boolean of the link: "true"/"false" in any case, or any integer
// (non-zero is true); nothing for any other text.
std::optional<bool> ParseLinkBool(std::string_view AText);
// The same, raising ELinkError for a text that is neither.
bool ReadLinkBool(std::string_view AText);

// ---- Commands from the service to the UI module -------------------------------

// DOM: width, height, nat_res, stamp, key.
std::string GetScreenshotCommand(int AWidth, int AHeight, bool ANativeResolution, std::string_view AStamp,
                                 std::uint32_t AKey);
// DOM: message, title, expires (day count since 1899-12-30, "." separator, "0"
// when it never expires), id only when not empty.
std::string SendMessageCommand(std::string_view AMessage, std::string_view ATitle, double AExpires,
                               std::string_view AMessageId);
std::string CancelMessageCommand(std::string_view AMessageId);
// DOM: child "banners" holding a copy of the given banner list element's children.
std::string SendBannersCommand(const pugi::xml_node& ABanners);
// Format: <command name="set_lock_status" key="N"><lock_status>lsLocked</lock_status></command>
std::string SetLockStatusCommand(TLockedStatus AStatus, std::uint32_t AKey);
// The same format, child "set_login_status" holding "-1" or "0".
std::string SetLoginStatusCommand(bool AValue, std::uint32_t AKey);
// The same format, child "set_sl_user_checked" holding "-1" or "0".
std::string SetSLUserCheckedCommand(bool AValue, std::uint32_t AKey);
// <command name="logout" key="N"></command>
std::string LogoutCommand(std::uint32_t AKey);
// One switch of the product key that the UI module needs ("loglevel",
// "MaxFileLogSize", the UI switches): the UI module never reads the key store
// (it is root's and holds secrets), so the service hands them over.
struct TUISwitch {
  std::string Name;
  std::string Value;
};
// <ui_switches><switch name="loglevel">10</switch>...</ui_switches>, and its reader
// (unknown children are skipped).
void AppendUISwitches(pugi::xml_node AParent, const std::vector<TUISwitch>& ASwitches);
std::vector<TUISwitch> ReadUISwitches(const pugi::xml_node& AParent);

// <command name="set_settings" key="N">SETTINGS SWITCHES</command>: the settings
// element text as the settings give it for transfer (never with the password
// hash), then the "ui_switches" element.
std::string SetSettingsCommand(std::string_view ASettingsXml, const std::vector<TUISwitch>& ASwitches,
                               std::uint32_t AKey);
// The UI module's answer: <response result="true|false" key="N"/>.
std::string UIResponse(bool AResult, std::uint32_t AKey);

// ---- Requests from the UI module to the service ----------------------------------

// One entry of the parameter list that login requests may carry.
struct TLinkParam {
  std::string Name;
  std::string Value;
};

// ALockHoldsInput false (a Wayland session, where grabs hold nothing) adds
// <lock_holds_input>false</lock_holds_input>; absent means it holds.
std::string GetStatusRequest(int APort, std::uint32_t ASessionId, std::uint32_t AKey, bool ALockHoldsInput = true);
// <command name="admin_unlock" key="N" session_id="S"><password>..</password></command>;
// the password (as typed) is checked by the service.
std::string AdminUnlockRequest(std::uint32_t ASessionId, std::string_view APassword, std::uint32_t AKey);
// The UI module asks the service to log its own session off (it runs under an
// account of its own, which may not).
std::string LogoffSessionRequest(std::uint32_t ASessionId, std::uint32_t AKey);
// <command name="lock_lost" key="N" session_id="S"><reason>..</reason></command>:
// the lock screen lost its hold and could not take it back at once (or ended the
// client that took it); the service counts it as a lost lock.
std::string LockLostRequest(std::uint32_t ASessionId, std::string_view AReason, std::uint32_t AKey);
std::string UnlockSLRequest(std::uint32_t ASessionId, std::string_view APassword, std::uint32_t AKey);
std::string CheckLoginRequest(std::string_view AUserName, std::string_view APassword, bool AIsMACorrect,
                              const std::vector<TLinkParam>& AParams, std::uint32_t AKey);
std::string ProcessLoginRequest(std::string_view AUserName, int ASessionLimit, int AAlertInterval, bool AHideTimer,
                                const std::vector<TLinkParam>& AParams, std::uint32_t AKey);

// The service's answer to "get_status".
struct TStatusAnswer {
  std::string Hostname;
  TLockedStatus LockStatus = lsUnlocked;
  bool LoginStatus = false;
  bool CustomAuth = false;
  bool EnableSL = false;
  bool SLUserChecked = false;
  std::string SettingsXml;  // the "settings" element as text
  std::string BannersXml;   // the "banners" element as text
  std::vector<TUISwitch> UISwitches;  // after "banners", as "ui_switches"
  // The session's command counter when its StationDesk was started, as
  // "command_counter": StationDesk accepts only commands above it.
  std::uint64_t CommandCounter = 0;
  // When the session's user logged on, in seconds since 1970 (UTC), as
  // "logon_time"; 0: unknown.
  std::int64_t LogonTime = 0;
  // The station runs several sessions at once, as "multi_session".
  bool MultiSession = false;
};
std::string StatusAnswer(const TStatusAnswer& AAnswer, std::uint32_t AKey);
// The "command_counter" of a status answer; 0 when it has none. ELinkError for
// a text that is no counter.
std::uint64_t ReadCommandCounter(const pugi::xml_node& AStatusAnswer);
// The "logon_time" of a status answer; 0 when it has none or it is no number.
std::int64_t ReadLogonTime(const pugi::xml_node& AStatusAnswer);

}  // namespace kestrum::locallink
