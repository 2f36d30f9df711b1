/*
 * Reads the scenario's "classes" section into a TClassesScenario and builds the XML answers that
 * the "dataxchange" servlet gives to class commands. ParseClasses checks each field with the
 * scenario_json readers, so a bad field raises EScenarioError naming its place. The builders turn
 * the parsed values into compact XML through Print. AcceptsFacultyId decides whether a start or
 * unlock command's ID is taken.
 */
#include "tools/labsim/scenario_classes.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>
#include <sstream>

#include "common/utils.h"
#include "tools/labsim/scenario_json.h"

namespace kestrum::labsim {

namespace {

using namespace scenario_json;

// Writes the document without indentation, line breaks or XML declaration, so each answer is one
// line such as <result>...</result>.
std::string Print(const pugi::xml_document& document) {
  std::ostringstream text;
  document.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

}  // namespace

TClassesScenario ParseClasses(const Json& object) {
  CheckKeys(object, "classes", {"state", "faculty_members", "faculty_ids", "refusal_message"});
  TClassesScenario s;
  if (object.contains("state")) s.State = Text(object["state"], "classes.state");
  if (object.contains("faculty_members")) {
    const Json& list = object["faculty_members"];
    if (!list.is_array()) Fail("classes.faculty_members", "must be a list of members");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = fmt::format("classes.faculty_members[{}]", i);
      CheckKeys(list[i], at, {"id", "name"});
      if (!list[i].contains("id") || !list[i].contains("name")) Fail(at, "needs an \"id\" and a \"name\"");
      // Each member needs both fields, and the id must fit in 32 bits.
      s.FacultyMembers.push_back({Integer(list[i]["id"], at + ".id"), Text(list[i]["name"], at + ".name")});
    }
  }
  if (object.contains("faculty_ids")) {
    const Json& list = object["faculty_ids"];
    if (!list.is_array()) Fail("classes.faculty_ids", "must be a list of IDs");
    for (std::size_t i = 0; i < list.size(); ++i) {
      // IDs go through ScalarText, so a JSON 1234 becomes the text "1234" and a null becomes an
      // empty ID.
      s.FacultyIds.push_back(ScalarText(list[i], fmt::format("classes.faculty_ids[{}]", i)));
    }
  }
  if (object.contains("refusal_message")) {
    s.RefusalMessage = Text(object["refusal_message"], "classes.refusal_message");
  }
  return s;
}

std::string BuildClassStateAnswer(const TClassesScenario& scenario) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("class");
  // The state element is always written, and the member list only when it is not empty. With State
  // "anon_class" and one member {7, "Teacher"} the answer is
  // <class><state>anon_class</state><faculty_members><member
  // id="7">Teacher</member></faculty_members></class>.
  root.append_child("state").text().set(scenario.State.c_str());
  if (!scenario.FacultyMembers.empty()) {
    pugi::xml_node members = root.append_child("faculty_members");
    for (const TFacultyEntry& member : scenario.FacultyMembers) {
      pugi::xml_node node = members.append_child("member");
      node.append_attribute("id") = member.Id;
      node.text().set(member.Name.c_str());
    }
  }
  return Print(document);
}

bool AcceptsFacultyId(const TClassesScenario& scenario, std::string_view ssn, bool anonymous) {
  // Surrounding blanks are cut first, and an ID that is empty after that is refused in both modes.
  const std::string id = Trim(ssn);
  if (id.empty()) return false;
  if (anonymous) {
    // A picked member is matched by the decimal text of its id: " 7 " trims to "7" and matches Id
    // 7, but "07" does not.
    return std::any_of(scenario.FacultyMembers.begin(), scenario.FacultyMembers.end(),
                       [&](const TFacultyEntry& member) { return std::to_string(member.Id) == id; });
  }
  // A typed ID must equal a FacultyIds entry exactly, case included.
  return std::find(scenario.FacultyIds.begin(), scenario.FacultyIds.end(), id) != scenario.FacultyIds.end();
}

std::string BuildClassResultAnswer(bool error, std::string_view message) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("result");
  root.append_child("error").append_attribute("value") = error ? "true" : "false";
  // The string_view is copied into a std::string because the attribute setter needs
  // null-terminated text.
  root.append_child("message").append_attribute("value") = std::string(message).c_str();
  return Print(document);
}

}  // namespace kestrum::labsim
