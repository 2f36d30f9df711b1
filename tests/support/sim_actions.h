#pragma once
// What the simulated station recorded in sim/actions.jsonl (launches, kills,
// logoffs...), read back by the tests.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_root.h"

namespace kestrum::testing {

// The recorded actions of that kind, in order; lines that are not JSON objects are skipped.
std::vector<nlohmann::json> SimActions(const TempRoot& ARoot, const std::string& AKind);

}  // namespace kestrum::testing
