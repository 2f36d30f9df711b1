#pragma once
// A lab station as the measured runs need it: the real service as root on the
// linux backend (a station of sd-login's files and logind's mock in a private
// mount namespace), an X server started with an authority as a display manager
// starts it, the student's X11 session on it, StationDesk under its own
// account, and labsim as the lab server. Made while the program runs no other
// thread (the namespace); raises std::runtime_error, with the logs, when any
// part does not come up.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/lab_fixture.h"
#include "tests/support/linux_station.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum::bench {

class TX11Station {
 public:
  // Empty when such a station can be made here, else why not.
  static std::string Unavailable();

  // AScenario: labsim's scenario at start.
  TX11Station(const testing::TempRoot& ARoot, const nlohmann::json& AScenario);

  testing::TLinuxStation& Linux() { return *FStation; }
  testing::TXvfb& X() { return *FXvfb; }
  testing::LabServer& Lab() { return *FLab; }
  testing::Station& Service() { return *FService; }
  std::string DeskLog() const;
  // StationDesk's pid; 0 while none runs.
  int DeskPid() const { return FStation->DeskPid(); }
  // The name labsim knows the station by (from its first state exchange).
  std::string Name() const;
  // The grab probe's report now.
  std::string Probe() const;

 private:
  const testing::TempRoot& FRoot;
  std::unique_ptr<testing::TLinuxStation> FStation;
  std::unique_ptr<testing::TXvfb> FXvfb;
  std::unique_ptr<testing::LabServer> FLab;
  std::unique_ptr<testing::Station> FService;
};

// What a process has used: CPU seconds (user and system) and resident KiB now.
struct TProcessUse {
  double CpuSeconds = 0;
  long ResidentKiB = 0;
};
// Nothing when the process is gone.
std::optional<TProcessUse> ReadProcessUse(int APid);

}  // namespace kestrum::bench
