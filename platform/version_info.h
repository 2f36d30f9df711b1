#pragma once
// Version data of executables (company, description, version).
#include <string>
#include <string_view>

namespace kestrum::platform {

struct TVersionData {
  std::string Company;
  std::string Description;
  std::string Version;
};

class IVersionInfo {
 public:
  virtual ~IVersionInfo() = default;
  // Empty fields when the file carries no version data.
  virtual TVersionData Lookup(std::string_view path) = 0;
};

}  // namespace kestrum::platform
