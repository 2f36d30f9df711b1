#include "platform/linux/logind.h"

#include <map>

#include "platform/diagnostics.h"

namespace kestrum::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// The text and flag properties of an a{sv} answer; other types are skipped.
struct TProperties {
  std::map<std::string, std::string, std::less<>> Texts;
  std::map<std::string, bool, std::less<>> Flags;

  std::string Text(std::string_view name) const {
    const auto found = Texts.find(name);
    return found == Texts.end() ? std::string() : found->second;
  }
  bool Flag(std::string_view name) const {
    const auto found = Flags.find(name);
    return found != Flags.end() && found->second;
  }
};

TProperties ReadProperties(sd_bus_message* reply) {
  TProperties properties;
  if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
    throw PlatformError("Unexpected answer from logind");
  }
  while (sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
    const char* name = nullptr;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_read(reply, "s", &name) < 0 || sd_bus_message_peek_type(reply, &type, &contents) < 0) {
      throw PlatformError("Unexpected answer from logind");
    }
    const std::string_view signature(contents ? contents : "");
    int result = 0;
    if (signature == "s") {
      const char* text = nullptr;
      result = sd_bus_message_read(reply, "v", "s", &text);
      if (result >= 0) properties.Texts[name] = text ? text : "";
    } else if (signature == "b") {
      int flag = 0;
      result = sd_bus_message_read(reply, "v", "b", &flag);
      if (result >= 0) properties.Flags[name] = flag != 0;
    } else {
      result = sd_bus_message_skip(reply, "v");
    }
    if (result < 0 || sd_bus_message_exit_container(reply) < 0) throw PlatformError("Unexpected answer from logind");
  }
  sd_bus_message_exit_container(reply);
  return properties;
}

TSessionConnectState ConnectState(std::string_view state) {
  if (state == "active") return TSessionConnectState::Active;
  if (state == "online") return TSessionConnectState::Connected;
  if (state == "closing") return TSessionConnectState::Disconnected;
  return TSessionConnectState::Other;
}

}  // namespace

TLogindTerminalServices::TLogindTerminalServices(std::shared_ptr<TLogindBus> logind, IAccounts& accounts)
    : FLogind(std::move(logind)), FAccounts(accounts) {}

TSessionInfo TLogindTerminalServices::ReadSession(sd_bus* bus, const std::string& logindId, const std::string& path) {
  TBusError error;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(bus, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                        error.Ptr(), &reply, "s", kSession);
  ThrowOnBusError(result, error, "Cannot read session " + logindId);
  TBusMessagePtr owner(reply);
  const TProperties properties = ReadProperties(reply);

  TSessionInfo session;
  session.Id = FLogind->SessionIds.ToNumber(logindId);
  session.User = properties.Text("Name");
  session.ClientHost = properties.Text("RemoteHost");
  session.State = ConnectState(properties.Text("State"));
  session.Remote = properties.Flag("Remote");
  const std::string type = properties.Text("Type");
  session.Graphical = type == "x11" || type == "wayland" || type == "mir";
  session.Display = properties.Text("Display");
  session.Class = properties.Text("Class");
  return session;
}

std::vector<TSessionInfo> TLogindTerminalServices::EnumerateSessions() {
  std::vector<TSessionInfo> sessions = FLogind->Bus.Use([&](sd_bus* bus) {
    TBusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "ListSessions", error.Ptr(), &reply, "");
    ThrowOnBusError(result, error, "Cannot list the sessions");
    TBusMessagePtr owner(reply);

    struct TListed {
      std::string Id, User, Path;
    };
    std::vector<TListed> listed;
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(susso)") <= 0) {
      throw PlatformError("Cannot list the sessions: unexpected answer from logind");
    }
    const char* id = nullptr;
    std::uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
      listed.push_back({id, user ? user : "", path});
    }
    if (read < 0) throw PlatformError("Cannot list the sessions: unexpected answer from logind");

    std::vector<TSessionInfo> found;
    for (const auto& entry : listed) {
      try {
        found.push_back(ReadSession(bus, entry.Id, entry.Path));
        if (found.back().User.empty()) found.back().User = entry.User;
      } catch (const PlatformError&) {
        // The session ended between the list and the read.
      }
    }
    return found;
  });
  for (auto& session : sessions) {
    if (!session.User.empty()) session.Domain = FAccounts.AccountDomain(session.User);
  }
  return sessions;
}

std::optional<TSessionInfo> TLogindTerminalServices::QuerySession(std::uint32_t id) {
  const auto logindId = FLogind->SessionIds.ToLogindId(id);
  if (!logindId) return std::nullopt;
  std::optional<TSessionInfo> session;
  try {
    session = FLogind->Bus.Use([&](sd_bus* bus) {
      TBusError error;
      sd_bus_message* reply = nullptr;
      const int result = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetSession", error.Ptr(), &reply, "s",
                                            logindId->c_str());
      ThrowOnBusError(result, error, "Cannot find session " + *logindId);
      TBusMessagePtr owner(reply);
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) {
        throw PlatformError("Cannot find session " + *logindId);
      }
      return ReadSession(bus, *logindId, path);
    });
  } catch (const PlatformError&) {
    return std::nullopt;
  }
  if (!session->User.empty()) session->Domain = FAccounts.AccountDomain(session->User);
  return session;
}

bool TLogindTerminalServices::LogoffSession(std::uint32_t id) {
  const auto logindId = FLogind->SessionIds.ToLogindId(id);
  if (!logindId) return false;
  try {
    return FLogind->Bus.Use([&](sd_bus* bus) {
      TBusError error;
      const int result = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "TerminateSession", error.Ptr(), nullptr,
                                            "s", logindId->c_str());
      if (result < 0) ReportProblem("Cannot end session " + *logindId + ": " + error.Text(result));
      return result >= 0;
    });
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return false;
  }
}

TLogindPower::TLogindPower(std::shared_ptr<TLogindBus> logind) : FLogind(std::move(logind)) {}

bool TLogindPower::Reboot() { return CallManager("Reboot"); }

bool TLogindPower::PowerOff() { return CallManager("PowerOff"); }

bool TLogindPower::CallManager(const char* method) {
  try {
    return FLogind->Bus.Use([&](sd_bus* bus) {
      TBusError error;
      // Not interactive: the service asks no one for permission.
      const int result = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, method, error.Ptr(), nullptr, "b", 0);
      if (result < 0) ReportProblem(std::string(method) + " through logind failed: " + error.Text(result));
      return result >= 0;
    });
  } catch (const PlatformError& error) {
    ReportProblem(error.what());
    return false;
  }
}

}  // namespace kestrum::platform
