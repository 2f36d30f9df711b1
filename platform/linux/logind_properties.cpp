/*
 * Turns a D-Bus a{sv} dictionary in an sd-bus message into TProperties. ReadProperties walks the
 * dictionary entries and hands each variant to ReadValue, which files it by its inner signature
 * into one of four maps or skips it. Any unreadable part raises PlatformError.
 */
#include "platform/linux/logind_properties.h"

#include "platform/types.h"

namespace kestrum::platform::logind {

namespace {

// One variant's value into the properties; false when the message is damaged.
bool ReadValue(sd_bus_message* message, const std::string& name, std::string_view signature, TProperties& properties) {
  if (signature == "s" || signature == "o") {
    const char* text = nullptr;
    if (sd_bus_message_read(message, "v", signature == "s" ? "s" : "o", &text) < 0) return false;
    properties.Texts[name] = text ? text : "";
    return true;
  }
  if (signature == "(so)") {
    const char* id = nullptr;
    const char* path = nullptr;
    // The pair is read whole to consume it, but only its first member is kept.
    if (sd_bus_message_read(message, "v", "(so)", &id, &path) < 0) return false;
    properties.Texts[name] = id ? id : "";
    return true;
  }
  if (signature == "b") {
    int flag = 0;
    if (sd_bus_message_read(message, "v", "b", &flag) < 0) return false;
    properties.Flags[name] = flag != 0;
    return true;
  }
  if (signature == "u" || signature == "(uo)") {
    std::uint32_t number = 0;
    const char* path = nullptr;
    const int result = signature == "u" ? sd_bus_message_read(message, "v", "u", &number)
                                        : sd_bus_message_read(message, "v", "(uo)", &number, &path);
    if (result < 0) return false;
    properties.Numbers[name] = number;
    return true;
  }
  if (signature == "t") {
    std::uint64_t number = 0;
    if (sd_bus_message_read(message, "v", "t", &number) < 0) return false;
    properties.Wide[name] = number;
    return true;
  }
  // Other types are stepped over so the next entry stays readable; a failed skip counts as damage.
  return sd_bus_message_skip(message, "v") >= 0;
}

}  // namespace

TProperties ReadProperties(sd_bus_message* message) {
  TProperties properties;
  // Zero is refused too: it means no a{sv} starts at this position.
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
    throw PlatformError("Unexpected answer from logind");
  }
  int entered = 0;
  // Ends at zero, when no entries are left, or on a negative error, which is checked after the
  // loop.
  while ((entered = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0 || sd_bus_message_peek_type(message, &type, &contents) < 0 ||
        type != SD_BUS_TYPE_VARIANT) {
      throw PlatformError("Unexpected answer from logind");
    }
    if (!ReadValue(message, name ? name : "", contents ? contents : "", properties) ||
        sd_bus_message_exit_container(message) < 0) {
      throw PlatformError("Unexpected answer from logind");
    }
  }
  // Leaving the array puts the position right after the dictionary, where ReadPropertiesChanged
  // goes on with its invalidated names.
  if (entered < 0 || sd_bus_message_exit_container(message) < 0) throw PlatformError("Unexpected answer from logind");
  return properties;
}

}  // namespace kestrum::platform::logind
