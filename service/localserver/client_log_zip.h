#pragma once
// The station's log files for the lab server ("get_client_log"): the service's
// log, the Novell agent's, and StationDesk's (the console's and each session's),
// each with its previous generation, packed in memory under their bare names.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kestrum {

struct TClientLogZip {
  TBytes Archive;
  // False when a file that is there could not be packed: the archive then holds
  // the others, and the answer says so.
  bool Complete = true;
  std::vector<std::string> Errors;
};

// Entries larger than this are left out (and make the archive incomplete).
inline constexpr std::size_t kMaxClientLogEntry = 64 * 1024 * 1024;

// The bare names packed from ALogsFolder (with a trailing slash), in order;
// missing files are skipped.
std::vector<std::string> ClientLogFiles(const std::string& ALogsFolder);
TClientLogZip ZipClientLogs(const std::string& ALogsFolder, std::size_t AMaxEntry = kMaxClientLogEntry);

}  // namespace kestrum
