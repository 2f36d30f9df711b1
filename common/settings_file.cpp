#include "common/settings_file.h"

// Plain file primitives (no platform family covers them): mkstemp for a private
// temporary file and fsync so that the rename never publishes unwritten data.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/utils.h"

namespace fs = std::filesystem;

namespace kestrum {

namespace {

constexpr std::string_view kHistoricalPassword = "tiv_quarzo";

std::string SystemMessage(int error) { return std::strerror(error); }

void WriteAll(int fd, const TBytes& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot write the temporary file: " + SystemMessage(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Makes the rename itself durable; a failure here loses nothing that the
// rename has not already published, so it is not reported.
void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string TSettingsFile::Password() {
  std::string password = TUtils::ReadRegistryKey("SettingsFilePassword");
  return password.empty() ? std::string(kHistoricalPassword) : password;
}

TBytes TSettingsFile::Read(const std::string& AFileName) {
  std::FILE* file = std::fopen(AFileName.c_str(), "rbe");
  if (file == nullptr) {
    throw std::runtime_error("Cannot open file \"" + AFileName + "\". " + SystemMessage(errno));
  }
  TBytes content;
  std::uint8_t buffer[16384];
  bool failed = false;
  int error = 0;
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    content.insert(content.end(), buffer, buffer + n);
    if (content.size() > kMaxSize) break;
    if (n < sizeof buffer) {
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
  const fs::path target(AFileName);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("Cannot create folder \"" + folder.string() + "\". " + ec.message());

  // mkstemp creates the file with mode 0600: the settings hold the station secret.
  std::string temporary = (folder / "stsXXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Cannot create a temporary file: " + SystemMessage(errno));
  try {
    WriteAll(fd, AContent);
    if (::fsync(fd) != 0) throw std::runtime_error("Cannot flush the temporary file: " + SystemMessage(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot close the temporary file: " + SystemMessage(error));
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("rename error " + SystemMessage(error));
  }
  SyncFolder(folder);
}

}  // namespace kestrum
