/*
 * Sets up, once per process, a scratch machine root under the temp folder on the sim platform,
 * removed at exit, with a logger that accepts every level and drops each line. It also offers
 * helpers that turn fuzzer bytes into text, into optional cipher text and into separated pieces.
 * MachinePath calls PrepareProcess first, and WriteMachineFile goes through MachinePath, so both
 * work before a target has prepared anything.
 */
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/crypto.h"
#include "common/logger.h"
#include "platform/folders.h"
#include "platform/platform.h"

namespace kestrum::fuzz {

namespace {

// Made active at construction and inactive at destruction; Notify discards each line, so a log
// call still formats its text.
class TDroppingHandler final : public TLoggerHandler {
 public:
  TDroppingHandler() : TLoggerHandler(logFinest) { SetActive(true); }
  ~TDroppingHandler() override { SetActive(false); }
  void Notify(const std::string&) override {}
};

// A function-local static, so the string exists whenever first asked for, whatever the order of
// static initialisation.
std::string& MachineRoot() {
  static std::string root;
  return root;
}

// Skipped when no root was made; the error_code overload keeps remove_all from throwing during
// exit.
void RemoveMachineRoot() {
  std::error_code ignored;
  if (!MachineRoot().empty()) std::filesystem::remove_all(MachineRoot(), ignored);
}

}  // namespace

void PrepareProcess() {
  // The static local runs the lambda once; mkdtemp replaces the six X's in place, and a failure
  // aborts because no target can run without a root.
  static const bool prepared = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    MachineRoot() = pattern;
    std::atexit(RemoveMachineRoot);
    platform::SetCurrent(platform::CreatePlatform("sim", platform::Folders(pattern)));
    static TDroppingHandler handler;
    TLogger::SetMainLevel(logFinest);
    return true;
  }();
  (void)prepared;
}

const std::string& MachinePath() {
  PrepareProcess();
  return MachineRoot();
}

void WriteMachineFile(const std::string& ARelative, std::string_view AContent) {
  const std::filesystem::path path = std::filesystem::path(MachinePath()) / ARelative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << AContent;
}

std::string_view AsText(const std::uint8_t* AData, std::size_t ASize) {
  return {reinterpret_cast<const char*>(AData), ASize};
}

// For {0x01,'a','b'}, "ab" is encrypted under AKey; for {0x02,'a','b'}, "ab" is returned as it is;
// empty input gives empty bytes.
TBytes CipherInput(const std::uint8_t* AData, std::size_t ASize, const TBytes& AKey) {
  if (ASize == 0) return {};
  const TBytes rest(AData + 1, AData + ASize);
  if ((AData[0] & 1) != 0) return TCrypto::Encrypt(rest, AKey);
  return rest;
}

// With AParts 3, "a,b,c,d" cut at ',' gives "a", "b", "c,d"; text without the separator, or AParts
// 0 or 1, gives one piece.
std::vector<std::string_view> Split(std::string_view AText, char ASeparator, std::size_t AParts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < AParts) {
    const std::size_t at = AText.find(ASeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(AText.substr(0, at));
    AText.remove_prefix(at + 1);
  }
  parts.push_back(AText);
  return parts;
}

}  // namespace kestrum::fuzz
