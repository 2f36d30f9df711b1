/*
 * Creates a uniquely named folder under the system temporary directory and removes it with
 * everything below it on destruction, unless KESTRUM_TEST_KEEP_ROOTS is set. Paths, reads and
 * writes are all expressed relative to that folder. ScopedPlatform installs a backend built over
 * the folder as the current platform and puts the previous one back when it ends. BuiltProgram
 * joins the build directory with bin/ and a program name.
 */
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrum::testing {

TempRoot::TempRoot() {
  std::string pattern = (fs::temp_directory_path() / "kestrum-test-XXXXXX").string();
  // mkdtemp replaces the trailing six X's in the buffer itself, so the edited pattern becomes the
  // root path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary root");
  }
  FPath = pattern;
}

TempRoot::~TempRoot() {
  // KESTRUM_TEST_KEEP_ROOTS keeps every machine root for a look after a failure.
  if (std::getenv("KESTRUM_TEST_KEEP_ROOTS") != nullptr) return;
  // This overload reports failures through ec instead of throwing, which keeps the destructor from
  // throwing.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

// Leading slashes are stripped so that "/etc/x" and "etc/x" both give FPath + "/etc/x".
std::string TempRoot::operator/(std::string_view relative) const {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return FPath + "/" + std::string(relative);
}

void TempRoot::WriteFile(std::string_view relative, std::string_view content) const {
  const fs::path path = *this / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempRoot::ReadFile(std::string_view relative) const {
  std::ifstream in(*this / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TempRoot::Exists(std::string_view relative) const { return fs::exists(*this / relative); }

ScopedPlatform::ScopedPlatform(const TempRoot& root, std::string_view backend)
    : FPrevious(platform::SetCurrent(platform::CreatePlatform(backend, platform::Folders(root.Path())))) {}

ScopedPlatform::~ScopedPlatform() { platform::SetCurrent(std::move(FPrevious)); }

std::string BuiltProgram(std::string_view name) {
  return std::string(KESTRUM_BINARY_DIR) + "/bin/" + std::string(name);
}

}  // namespace kestrum::testing
