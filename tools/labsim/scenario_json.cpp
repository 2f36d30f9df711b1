/*
 * Turns JSON values into typed scenario fields. Each reader checks the value's JSON type without
 * converting between types, and raises EScenarioError through Fail with a "where: what" message.
 */
#include "tools/labsim/scenario_json.h"

#include <fmt/format.h>

namespace kestrum::labsim::scenario_json {

void Fail(const std::string& where, const std::string& what) {
  throw EScenarioError(fmt::format("{}: {}", where, what));
}

// The object check comes first, so a list or a text in place of an object fails with "must be an
// object" before any key is looked at.
void CheckKeys(const Json& object, const std::string& where, const std::set<std::string>& allowed) {
  if (!object.is_object()) Fail(where, "must be an object");
  for (const auto& [key, value] : object.items()) {
    if (!allowed.contains(key)) Fail(where, fmt::format("unknown field \"{}\"", key));
  }
}

std::string Text(const Json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "must be a text");
  return value.get<std::string>();
}

bool Flag(const Json& value, const std::string& where) {
  if (!value.is_boolean()) Fail(where, "must be true or false");
  return value.get<bool>();
}

std::int32_t Integer(const Json& value, const std::string& where) {
  if (!value.is_number_integer()) Fail(where, "must be a whole number");
  const auto v = value.get<std::int64_t>();
  // Whole numbers are read as 64-bit first, so a value such as 3000000000 is refused as out of
  // range instead of wrapping.
  if (v < INT32_MIN || v > INT32_MAX) Fail(where, "is out of range");
  return static_cast<std::int32_t>(v);
}

std::string ScalarText(const Json& value, const std::string& where) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_null()) return "";
  // Fractions, lists and objects reach this line. Fail never returns, so no value is needed after
  // it.
  Fail(where, "must be a text, a whole number, true/false or null");
}

}  // namespace kestrum::labsim::scenario_json
