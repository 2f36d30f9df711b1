#pragma once
// A temporary machine root for a test, removed at the end, and the sim backend
// over it installed as the process-wide platform.
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kestrum::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The root folder, without a trailing slash.
  const std::string& Path() const { return FPath; }
  // A path below the root ("etc/x" or "/etc/x").
  std::string operator/(std::string_view relative) const;
  // Writes a file below the root, creating its folders.
  void WriteFile(std::string_view relative, std::string_view content) const;
  // The whole file; empty when missing.
  std::string ReadFile(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::string FPath;
};

// Installs a backend over a root as the process-wide platform for its lifetime.
class ScopedPlatform {
 public:
  ScopedPlatform(const TempRoot& root, std::string_view backend = "sim");
  ~ScopedPlatform();
  platform::IPlatform& Get() { return platform::Current(); }

 private:
  std::unique_ptr<platform::IPlatform> FPrevious;
};

// The path of a program built by this project.
std::string BuiltProgram(std::string_view name);

}  // namespace kestrum::testing
