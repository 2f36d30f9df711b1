#pragma once
// The scenario's classes: what the "dataxchange" servlet answers to an
// instructor-dashboard station's class commands ("get_state", "start_class",
// "unlock_instructor", "end_class").
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::labsim {

struct TFacultyEntry {
  std::int32_t Id = 0;
  std::string Name;
  bool operator==(const TFacultyEntry&) const = default;
};

struct TClassesScenario {
  // "normal", "anon_class", "locked_by_instructor", "unavailable" or any text.
  std::string State = "normal";
  // Listed for "anon_class"; a start_class picked from the list sends one's id.
  std::vector<TFacultyEntry> FacultyMembers;
  // The faculty IDs that start and unlock a class when typed.
  std::vector<std::string> FacultyIds;
  // The message of a refused ID.
  std::string RefusalMessage = "Invalid Faculty ID";
  bool operator==(const TClassesScenario&) const = default;
};

// Raises EScenarioError with the field's place.
TClassesScenario ParseClasses(const nlohmann::ordered_json& object);

// The "get_state" answer: <class><state/><faculty_members><member id="N">name</member>..</faculty_members></class>.
std::string BuildClassStateAnswer(const TClassesScenario& scenario);
// Whether "start_class" or "unlock_instructor" takes the ID: a typed one of
// FacultyIds, or, picked from the list (anonymous), a listed member's id.
bool AcceptsFacultyId(const TClassesScenario& scenario, std::string_view ssn, bool anonymous);
// The answer of the other commands: <result><error value="true|false"/><message value=".."/></result>.
std::string BuildClassResultAnswer(bool error, std::string_view message);

}  // namespace kestrum::labsim
