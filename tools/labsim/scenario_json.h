#pragma once
// Reading the scenario's JSON fields: each reader names the field's place in
// its EScenarioError ("settings.room_name: must be a text").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tools/labsim/scenario.h"

namespace kestrum::labsim::scenario_json {

using Json = nlohmann::ordered_json;

[[noreturn]] void Fail(const std::string& where, const std::string& what);
// Raises for a value that is not an object or has a field outside `allowed`.
void CheckKeys(const Json& object, const std::string& where, const std::set<std::string>& allowed);
std::string Text(const Json& value, const std::string& where);
bool Flag(const Json& value, const std::string& where);
std::int32_t Integer(const Json& value, const std::string& where);
// Texts, numbers and Booleans as the station writes them in its documents.
std::string ScalarText(const Json& value, const std::string& where);

}  // namespace kestrum::labsim::scenario_json
