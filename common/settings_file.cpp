/*
 * Reads the encrypted settings file into memory with a size limit, finds the key password, and
 * hands whole-file replacement to the platform layer.
 */
#include "common/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/utils.h"
#include "platform/files.h"


namespace kestrum {

namespace {

constexpr std::string_view kHistoricalPassword = "tiv_quarzo";

std::string SystemMessage(int error) { return std::strerror(error); }

}  // namespace

std::string TSettingsFile::Password() {
  std::string password = TUtils::ReadRegistryKey("SettingsFilePassword");
  // An empty registry value, whether missing or blank, falls back to the built-in password.
  return password.empty() ? std::string(kHistoricalPassword) : password;
}

TBytes TSettingsFile::Read(const std::string& AFileName) {
  std::FILE* file = std::fopen(AFileName.c_str(), "rbe");
  if (file == nullptr) {
    throw std::runtime_error("Cannot open file \"" + AFileName + "\". " + SystemMessage(errno));
  }
  TBytes content;
  // Reads in 16 KiB chunks. For example, a 20000-byte file takes one full read of 16384 bytes,
  // then a short read of 3616 bytes that ends the loop.
  std::uint8_t buffer[16384];
  bool failed = false;
  int error = 0;
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    content.insert(content.end(), buffer, buffer + n);
    // Stops once the limit is passed, so at most kMaxSize plus one chunk is held; a file of
    // exactly kMaxSize bytes is accepted.
    if (content.size() > kMaxSize) break;
    if (n < sizeof buffer) {
      // ferror tells a read error from the end of the file, and errno is kept before fclose can
      // change it.
      failed = std::ferror(file) != 0;
      error = errno;
      break;
    }
  }
  std::fclose(file);
  if (failed) throw std::runtime_error("Cannot read file \"" + AFileName + "\". " + SystemMessage(error));
  if (content.size() > kMaxSize) throw std::runtime_error("File \"" + AFileName + "\" is too large");
  return content;
}

void TSettingsFile::Replace(const std::string& AFileName, const TBytes& AContent) {
  platform::ReplaceFileAtomically(AFileName, AContent, "sts");
}

}  // namespace kestrum
