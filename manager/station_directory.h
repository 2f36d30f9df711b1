#pragma once
// The lab server's station directory (rooms, disk images, hardware models), as
// the registration dialog and the automatic registration read it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// One directory entry; DepartmentId is -1 when the entry belongs to every department.
struct TServerObject {
  std::string Id;
  std::string Name;
  int DepartmentId = -1;
};

struct TStationDirectory {
  std::vector<TServerObject> Rooms;
  std::vector<TServerObject> Images;
  std::vector<TServerObject> Models;

  // Parses the answer of the directory request. nullopt when the text is not
  // XML (AError then holds the parser's description) or its "result" is not
  // "success" (AError empty).
  static std::optional<TStationDirectory> Parse(std::string_view AText, std::string* AError = nullptr);
};

// The first entry whose name equals AName when both are lower-cased and
// trimmed; nullptr when there is none.
const TServerObject* FindByName(const std::vector<TServerObject>& AList, std::string_view AName);

// The positions of the entries offered for a room of that department: those of
// the department and those of every department.
std::vector<std::size_t> EntriesForDepartment(const std::vector<TServerObject>& AList, int ADepartmentId);

}  // namespace kestrum
