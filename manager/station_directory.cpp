/*
 * Reads the lab server's directory answer into three lists of id, name and department entries,
 * then offers name lookup and department filtering over any one list. Parse loads the XML,
 * requires a "success" result and hands the rooms, images and models elements to the same reader.
 * The lookup and filter helpers hold no state and work only on the resulting vectors.
 */
#include "manager/station_directory.h"

#include <pugixml.hpp>

#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

std::vector<TServerObject> ReadList(const pugi::xml_node& AList) {
  std::vector<TServerObject> list;
  for (const auto& entry : AList.children()) {
    // Text and comment nodes between entries are skipped, so only element children become entries.
    if (entry.type() != pugi::node_element) continue;
    TServerObject object;
    object.Id = entry.attribute("id").value();
    object.Name = entry.child_value("name");
    if (const auto department = entry.attribute("d_id")) {
      // A d_id that is not an integer also gives -1, so an entry with d_id "x" is offered to every
      // department, just like one with no d_id.
      object.DepartmentId = TryStrToInt(department.value()).value_or(-1);
    }
    list.push_back(std::move(object));
  }
  return list;
}

}  // namespace

std::optional<TStationDirectory> TStationDirectory::Parse(std::string_view AText, std::string* AError) {
  pugi::xml_document document;
  const auto loaded = LoadOutsideXml(document, AText);
  if (!loaded) {
    if (AError) *AError = loaded.Description;
    return std::nullopt;
  }
  // AError is cleared once the text loads, so a refused "result" returns nullopt with AError
  // empty.
  if (AError) AError->clear();
  const auto root = document.document_element();
  if (std::string_view(root.child_value("result")) != "success") return std::nullopt;
  const auto directory = root.child("station_directory");
  TStationDirectory result;
  result.Rooms = ReadList(directory.child("rooms"));
  result.Images = ReadList(directory.child("images"));
  result.Models = ReadList(directory.child("models"));
  return result;
}

const TServerObject* FindByName(const std::vector<TServerObject>& AList, std::string_view AName) {
  const std::string wanted = LowerCase(Trim(AName));
  for (const auto& entry : AList) {
    if (LowerCase(Trim(entry.Name)) == wanted) return &entry;
  }
  return nullptr;
}

std::vector<std::size_t> EntriesForDepartment(const std::vector<TServerObject>& AList, int ADepartmentId) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < AList.size(); ++i) {
    // The positions index into AList and stay meaningful only while that list is unchanged.
    if (AList[i].DepartmentId == -1 || AList[i].DepartmentId == ADepartmentId) positions.push_back(i);
  }
  return positions;
}

}  // namespace kestrum
