#pragma once
// logind's names and the property dictionaries (a{sv}) of its objects, shared by
// the session queries and the session monitor.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestrum::platform::logind {

inline constexpr const char* kService = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kSession = "org.freedesktop.login1.Session";
inline constexpr const char* kSeat = "org.freedesktop.login1.Seat";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The properties of one dictionary that the system reads. A reference to an
// object, "(so)" or "(uo)", is kept by its first member: a seat's
// "ActiveSession" by the session id, a session's "User" by the uid. Other types
// are skipped.
struct TProperties {
  std::map<std::string, std::string, std::less<>> Texts;     // "s", "o", "(so)"
  std::map<std::string, bool, std::less<>> Flags;            // "b"
  std::map<std::string, std::uint32_t, std::less<>> Numbers;  // "u", "(uo)"
  std::map<std::string, std::uint64_t, std::less<>> Wide;     // "t"

  std::string Text(std::string_view name) const {
    const auto found = Texts.find(name);
    return found == Texts.end() ? std::string() : found->second;
  }
  bool Flag(std::string_view name) const {
    const auto found = Flags.find(name);
    return found != Flags.end() && found->second;
  }
  bool Has(std::string_view name) const {
    return Texts.find(name) != Texts.end() || Flags.find(name) != Flags.end() || Numbers.find(name) != Numbers.end() ||
           Wide.find(name) != Wide.end();
  }
};

// Reads an a{sv} at the message's position, leaving the position after it.
// Raises PlatformError when the message is not what logind sends.
TProperties ReadProperties(sd_bus_message* message);

}  // namespace kestrum::platform::logind
