#pragma once
// The optional authorization plug-in: a shared library whose exports answer flags.
#include <memory>
#include <string>
#include <string_view>

namespace kestrum::platform {

class IPluginLibrary {
 public:
  virtual ~IPluginLibrary() = default;
  // The address of an export; nullptr when missing.
  virtual void* Symbol(std::string_view name) = 0;
};

class IPluginLoader {
 public:
  virtual ~IPluginLoader() = default;
  // nullptr when the file is missing or may not be loaded (not owned by root, or
  // it or its folder writable by others).
  virtual std::unique_ptr<IPluginLibrary> Load(const std::string& path) = 0;
};

// The loader of this machine; plug-ins must be owned by root. Both backends use it:
// a plug-in is real code either way.
std::unique_ptr<IPluginLoader> CreatePluginLoader();

}  // namespace kestrum::platform
