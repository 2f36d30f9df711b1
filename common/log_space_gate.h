#pragma once
// Keeps a file log from taking the last of its disk: writing stops while the
// free share of the file system (root's reserve included) is under 5 %, and
// goes on once it is above 10 % again, so that a disk near the mark does not
// switch the log on and off with every line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrum {

class TLogSpaceGate {
 public:
  // The free share of the disk, 0 to 1; nothing when it cannot be asked (the
  // log then goes on).
  using TFreeShare = std::function<std::optional<double>()>;
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  enum class TChange { None, Stopped, Resumed };

  static constexpr double kStopBelow = 0.05;
  static constexpr double kResumeAbove = 0.10;
  // The disk is asked at most this often.
  static constexpr std::chrono::milliseconds kLookInterval{1000};

  explicit TLogSpaceGate(TFreeShare AFreeShare, TClock AClock = {});
  // The free share of the file system that holds the file.
  static TFreeShare DiskOf(std::string AFileName);

  // Asks the disk when it is time to; what changed.
  TChange Look();
  bool Open() const { return FOpen; }

 private:
  TFreeShare FFreeShare;
  TClock FClock;
  std::optional<std::chrono::steady_clock::time_point> FLastLook;
  bool FOpen = true;
};

}  // namespace kestrum
