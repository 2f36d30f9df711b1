#pragma once
// The simulated station's sessions (sim/sessions.json).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/sessions.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_station.h"

namespace kestrum::platform::sim {

struct TSimSession {
  TSessionInfo Info;
  // A session with a user and no "domain" field is in the computer's domain.
  bool NeedsDomain = false;
  // Whether the session's screen is locked ("locked").
  bool Locked = false;
  // The session's environment as its user's processes see it ("environment").
  std::map<std::string, std::string> Environment;
};

// Entries without a usable id are reported and left out.
std::vector<TSimSession> ParseSessions(const json& value, const std::string& source);

class TSimTerminalServices : public ITerminalServices {
 public:
  TSimTerminalServices(const Folders& folders, TStationFile& station);
  std::vector<TSessionInfo> EnumerateSessions() override;
  std::optional<TSessionInfo> QuerySession(std::uint32_t id) override;
  // Recorded as {"action":"logoff","session":N}; false for a session that does not exist.
  bool LogoffSession(std::uint32_t id) override;
  std::optional<std::string> QuerySessionEnvironment(std::uint32_t id, const std::string& name) override;

 private:
  const Folders& FFolders;
  TStationFile& FStation;
  TJsonFile<std::vector<TSimSession>> FSessions;
};

}  // namespace kestrum::platform::sim
