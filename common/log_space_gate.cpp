/*
 * Decides when a file log pauses for lack of disk space: Look samples a free-share function at
 * most once per interval and flips an open flag between the stop and resume marks, reporting only
 * the flips. DiskOf builds the sampler from the log file's folder.
 */
#include "common/log_space_gate.h"

#include <filesystem>

#include "platform/files.h"

namespace kestrum {

TLogSpaceGate::TLogSpaceGate(TFreeShare AFreeShare, TClock AClock)
    : FFreeShare(std::move(AFreeShare)), FClock(std::move(AClock)) {}

TLogSpaceGate::TFreeShare TLogSpaceGate::DiskOf(std::string AFileName) {
  return [file = std::move(AFileName)]() -> std::optional<double> {
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    // A bare file name has an empty parent, so the current folder is asked then.
    const auto blocks = platform::DiskBlocks(folder.empty() ? std::string(".") : folder.string());
    if (!blocks || blocks->Total == 0) return std::nullopt;
    return static_cast<double>(blocks->Free) / static_cast<double>(blocks->Total);
  };
}

TLogSpaceGate::TChange TLogSpaceGate::Look() {
  const auto now = FClock ? FClock() : std::chrono::steady_clock::now();
  // FLastLook is empty until the first call, so the first Look samples; calls within kLookInterval
  // after that return None without asking the disk.
  if (FLastLook && now - *FLastLook < kLookInterval) return TChange::None;
  FLastLook = now;
  const std::optional<double> share = FFreeShare ? FFreeShare() : std::nullopt;
  // An unknown share leaves the flag as it is, so a closed gate stays closed.
  if (!share) return TChange::None;
  if (FOpen && *share < kStopBelow) {
    FOpen = false;
    return TChange::Stopped;
  }
  if (!FOpen && *share > kResumeAbove) {
    FOpen = true;
    return TChange::Resumed;
  }
  return TChange::None;
}

}  // namespace kestrum
