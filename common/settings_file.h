#pragma once
// The bytes of the encrypted settings file: reading it whole, and replacing it
// whole through a temporary file, so that a failed save never leaves a torn
// file behind.
#include <cstddef>
#include <string>

#include "platform/types.h"

namespace kestrum {

class TSettingsFile {
 public:
  // The settings file is small; anything larger is not a settings file.
  static constexpr std::size_t kMaxSize = 1024 * 1024;

  // The key password of the file: the product-key value "SettingsFilePassword",
  // or the historical password when that is missing or empty.
  static std::string Password();

  // The whole file; raises std::runtime_error when it cannot be read or is too large.
  static TBytes Read(const std::string& AFileName);
  // Writes a new file with the prefix "sts" beside the target, readable by its
  // owner only, flushes it to disk and renames it over the target, creating the
  // folder when missing. On any failure the temporary file is removed, the
  // target is untouched and std::runtime_error is raised.
  static void Replace(const std::string& AFileName, const TBytes& AContent);
};

}  // namespace kestrum
