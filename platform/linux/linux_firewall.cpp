/*
 * Opens a TCP port in whichever firewall is running: firewalld over D-Bus first, then ufw through
 * its command. Each backend returns nullopt when it is absent or inactive, which passes the turn
 * to the next one. An outcome, even Failed, ends the search, and when neither backend is there
 * AllowPort returns a default outcome. firewalld gets the port twice, in the running default zone
 * and in its permanent configuration, and the result is Added if either step added it.
 */
#include "platform/linux/linux_firewall.h"

#include <unistd.h>

#include <optional>
#include <vector>
#include <stop_token>
#include <string_view>

#include "platform/linux/process_launcher.h"

namespace kestrum::platform {

namespace {

constexpr const char* kFirewalld = "org.fedoraproject.FirewallD1";
constexpr const char* kFirewalldPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kZoneInterface = "org.fedoraproject.FirewallD1.zone";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
constexpr const char* kConfigInterface = "org.fedoraproject.FirewallD1.config";
constexpr const char* kConfigZoneInterface = "org.fedoraproject.FirewallD1.config.zone";
constexpr const char* kProtocol = "tcp";

// Whether the name has an owner now; asking never starts the service through
// bus activation (a firewall the administrator switched off stays off).
bool NameHasOwner(sd_bus* bus, const char* name) {
  // A failed call or an unreadable reply counts as no owner.
  TBusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         error.Ptr(), &reply, "s", name) < 0) {
    return false;
  }
  TBusMessagePtr owner(reply);
  int owned = 0;
  return sd_bus_message_read(reply, "b", &owned) >= 0 && owned != 0;
}

// Throws rather than returning an empty text, so a missing answer ends the firewalld branch as
// Failed.
std::string ReadText(sd_bus_message* reply, const char* what) {
  const char* text = nullptr;
  if (sd_bus_message_read(reply, "s", &text) < 0 || text == nullptr) throw PlatformError(std::string(what) + ": no answer");
  return text;
}

bool ReadFlag(sd_bus_message* reply, const char* what) {
  int flag = 0;
  if (sd_bus_message_read(reply, "b", &flag) < 0) throw PlatformError(std::string(what) + ": no answer");
  return flag != 0;
}

// firewalld calls an addition that is there already an error of its own.
bool AlreadyEnabled(const TBusError& error) {
  // Only the message prefix is checked; a null message counts as some other error.
  const char* message = error.Value.message;
  return message != nullptr && std::string_view(message).starts_with("ALREADY_ENABLED");
}

}  // namespace

// FAskFirewalld: an explicit bus address is always asked; the system bus only when the machine
// root is the real one (Root() empty).
TLinuxFirewall::TLinuxFirewall(const Folders& folders, std::string busAddress,
                               std::chrono::milliseconds commandTimeout)
    : FUfw(folders.Path("/usr/sbin/ufw")),
      // A machine root other than the real one has no firewall daemon of its own:
      // opening the real one's for it would be wrong.
      FAskFirewalld(!busAddress.empty() || folders.Root().empty()),
      FBus(std::move(busAddress)),
      FCommandTimeout(commandTimeout) {}

TFirewallOutcome TLinuxFirewall::AllowPort(int port) {
  // Ports outside 1 to 65535 fail before any firewall is asked: 0 and 65536 both stop here.
  if (port <= 0 || port > 65535) {
    return {TFirewallOutcome::TKind::Failed, "", "No such port: " + std::to_string(port)};
  }
  try {
    // A backend that is present ends the search with its outcome; nullopt tries the next. An
    // exception from either becomes Failed with no backend name.
    if (auto outcome = AllowWithFirewalld(port)) return *outcome;
    if (auto outcome = AllowWithUfw(port)) return *outcome;
  } catch (const std::exception& e) {
    return {TFirewallOutcome::TKind::Failed, "", e.what()};
  }
  return {};
}

std::optional<TFirewallOutcome> TLinuxFirewall::AllowWithFirewalld(int port) {
  if (!FAskFirewalld) return std::nullopt;
  std::optional<TFirewallOutcome> outcome;
  try {
    // Inside the callback a PlatformError becomes a firewalld Failed outcome, and a name without
    // an owner gives nullopt so ufw is tried.
    outcome = FBus.Use([&](sd_bus* bus) -> std::optional<TFirewallOutcome> {
      if (!NameHasOwner(bus, kFirewalld)) return std::nullopt;
      // Starts as AlreadyOpen and becomes Added only when an addPort call succeeds.
      TFirewallOutcome result{TFirewallOutcome::TKind::AlreadyOpen, "firewalld", ""};
      const std::string portText = std::to_string(port);
      try {
        TBusError error;
        sd_bus_message* reply = nullptr;
        ThrowOnBusError(sd_bus_call_method(bus, kFirewalld, kFirewalldPath, kFirewalld, "getDefaultZone", error.Ptr(),
                                           &reply, ""),
                        error, "firewalld's default zone");
        // Each reply gets its own owner before reply is reused for the next call.
        TBusMessagePtr zoneReply(reply);
        const std::string zone = ReadText(reply, "firewalld's default zone");

        // The running firewall: at once, until firewalld reloads its configuration.
        TBusError queryError;
        ThrowOnBusError(sd_bus_call_method(bus, kFirewalld, kFirewalldPath, kZoneInterface, "queryPort",
                                           queryError.Ptr(), &reply, "sss", zone.c_str(), portText.c_str(), kProtocol),
                        queryError, "firewalld's ports");
        TBusMessagePtr queryReply(reply);
        if (!ReadFlag(reply, "firewalld's ports")) {
          TBusError addError;
          // Runs only when queryPort said the port is closed; the final integer is firewalld's
          // timeout, 0 meaning no expiry.
          const int added = sd_bus_call_method(bus, kFirewalld, kFirewalldPath, kZoneInterface, "addPort",
                                               addError.Ptr(), nullptr, "sssi", zone.c_str(), portText.c_str(),
                                               kProtocol, 0);
          // ALREADY_ENABLED, the port added between query and add, leaves the kind unchanged; any
          // other error throws.
          if (added < 0 && !AlreadyEnabled(addError)) ThrowOnBusError(added, addError, "Adding the port to firewalld");
          if (added >= 0) result.Kind = TFirewallOutcome::TKind::Added;
        }

        // The permanent configuration: after a reload and the next boot.
        TBusError pathError;
        // The permanent zone is a separate object, found by name under the config path.
        ThrowOnBusError(sd_bus_call_method(bus, kFirewalld, kConfigPath, kConfigInterface, "getZoneByName",
                                           pathError.Ptr(), &reply, "s", zone.c_str()),
                        pathError, "firewalld's zone " + zone);
        TBusMessagePtr pathReply(reply);
        const char* zonePath = nullptr;
        if (sd_bus_message_read(reply, "o", &zonePath) < 0 || zonePath == nullptr) {
          throw PlatformError("firewalld's zone " + zone + ": no answer");
        }
        // Copied into a string so the object path no longer depends on the reply message.
        const std::string zoneObject(zonePath);
        TBusError permanentQueryError;
        ThrowOnBusError(sd_bus_call_method(bus, kFirewalld, zoneObject.c_str(), kConfigZoneInterface, "queryPort",
                                           permanentQueryError.Ptr(), &reply, "ss", portText.c_str(), kProtocol),
                        permanentQueryError, "firewalld's permanent ports");
        TBusMessagePtr permanentReply(reply);
        if (!ReadFlag(reply, "firewalld's permanent ports")) {
          TBusError addError;
          const int added = sd_bus_call_method(bus, kFirewalld, zoneObject.c_str(), kConfigZoneInterface, "addPort",
                                               addError.Ptr(), nullptr, "ss", portText.c_str(), kProtocol);
          if (added < 0 && !AlreadyEnabled(addError)) {
            ThrowOnBusError(added, addError, "Adding the port to firewalld's permanent configuration");
          }
          if (added >= 0) result.Kind = TFirewallOutcome::TKind::Added;
        }
      } catch (const PlatformError& e) {
        return TFirewallOutcome{TFirewallOutcome::TKind::Failed, "firewalld", e.what()};
      }
      return result;
    });
  } catch (const PlatformError&) {
    // No bus to ask: firewalld cannot run either.
    return std::nullopt;
  }
  return outcome;
}

std::optional<TFirewallOutcome> TLinuxFirewall::AllowWithUfw(int port) {
  // Not installed or not executable under the machine root: no ufw to ask.
  if (access(FUfw.c_str(), X_OK) != 0) return std::nullopt;
  const auto run = [&](std::vector<std::string> arguments) {
    TLaunchPlan plan;
    plan.Program = FUfw;
    plan.Arguments = std::move(arguments);
    // The tool's messages in a language the answer is read in.
    plan.Environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
    plan.WorkingFolder = "/";
    // No stop can be requested on this token, so only FCommandTimeout ends a run that hangs.
    return RunCaptured(plan, FCommandTimeout, std::stop_token());
  };
  const TCapturedRun status = run({"status"});
  // Finished false means the run was cut off. The message carries stderr when there is any, else
  // stdout.
  if (!status.Finished || status.ExitCode != 0) {
    return TFirewallOutcome{TFirewallOutcome::TKind::Failed, "ufw",
                            "\"ufw status\" failed: " + (status.Errors.empty() ? status.Output : status.Errors)};
  }
  // Installed but inactive counts as absent, not as a failure.
  if (status.Output.find("Status: active") == std::string::npos) return std::nullopt;

  // Port 8080 gives the argument "8080/tcp".
  const TCapturedRun allow = run({"allow", std::to_string(port) + "/tcp"});
  if (!allow.Finished || allow.ExitCode != 0) {
    return TFirewallOutcome{TFirewallOutcome::TKind::Failed, "ufw",
                            "\"ufw allow\" failed: " + (allow.Errors.empty() ? allow.Output : allow.Errors)};
  }
  // ufw keeps one rule and says so when it skips one it has.
  const bool existing = allow.Output.find("Skipping adding existing rule") != std::string::npos;
  return TFirewallOutcome{existing ? TFirewallOutcome::TKind::AlreadyOpen : TFirewallOutcome::TKind::Added, "ufw", ""};
}

}  // namespace kestrum::platform
