#pragma once
// The simulated station's sessions (sim/sessions.json).
#include <vector>

#include "platform/folders.h"
#include "platform/sessions.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/sim_station.h"

namespace kestrum::platform::sim {

// Entries without a usable id are reported and left out. A missing domain is
// filled in with the computer name when the sessions are listed.
std::vector<TSessionInfo> ParseSessions(const json& value, const std::string& source);

class TSimTerminalServices : public ITerminalServices {
 public:
  TSimTerminalServices(const Folders& folders, TStationFile& station);
  std::vector<TSessionInfo> EnumerateSessions() override;
  std::optional<TSessionInfo> QuerySession(std::uint32_t id) override;
  // Recorded as {"action":"logoff","session":N}; false for a session that does not exist.
  bool LogoffSession(std::uint32_t id) override;

 private:
  const Folders& FFolders;
  TStationFile& FStation;
  TJsonFile<std::vector<TSessionInfo>> FSessions;
};

}  // namespace kestrum::platform::sim
