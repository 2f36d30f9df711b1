/*
 * Reads small text files whole. ReadWholeFile keeps every byte. ReadValueFile caps the text at 64
 * KiB and strips trailing blanks, line ends and NULs, so "performance\n" comes back as
 * "performance".
 */
#include "platform/linux/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrum::platform {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

std::optional<std::string> ReadValueFile(const std::string& path, std::string* error) {
  constexpr std::size_t kLimit = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  // The loop stops once 64 KiB is reached; the last read can overshoot by up to 4095 bytes, which
  // the resize below cuts off.
  while (text.size() < kLimit) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (text.size() > kLimit) text.resize(kLimit);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    // Only a to z change; bytes of other characters, non-ASCII ones included, are left as they
    // are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace kestrum::platform
