/*
 * Reads sim/actions.jsonl below the root line by line and keeps, in file order, only the JSON
 * objects whose "action" field equals the requested kind.
 */
#include "tests/support/sim_actions.h"

#include <sstream>

namespace kestrum::testing {

std::vector<nlohmann::json> SimActions(const TempRoot& ARoot, const std::string& AKind) {
  std::vector<nlohmann::json> actions;
  std::istringstream in(ARoot.ReadFile("sim/actions.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is_object()
    // then rejects.
    auto action = nlohmann::json::parse(line, nullptr, false);
    if (action.is_object() && action.value("action", "") == AKind) actions.push_back(std::move(action));
  }
  return actions;
}

}  // namespace kestrum::testing
