/*
 * Builds the measured station in a fixed order: a Linux station with the student's account, an
 * Xvfb server whose authority the student can read, the student's display session on it, labsim,
 * and then the service pointed at labsim. The constructor returns only once StationDesk runs and
 * has logged its init. Name and DeskLog read what labsim and StationDesk write, and ReadProcessUse
 * samples a pid's CPU time and memory from /proc.
 */
#include "bench/x11_station.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrum::bench {

namespace {
// Given to both labsim and the service; the two must hold the same one.
constexpr const char* kPassword = "lab secret";
// Relative to the temp root; DeskLog reads it through FRoot.ReadFile.
constexpr const char* kDeskLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log";
}  // namespace

std::string TX11Station::Unavailable() {
  if (std::string why = testing::TLinuxStation::Unavailable(); !why.empty()) return why;
  if (!testing::TXvfb::Available()) return "Xvfb is not installed";
  return {};
}

TX11Station::TX11Station(const testing::TempRoot& ARoot, const nlohmann::json& AScenario) : FRoot(ARoot) {
  FStation = std::make_unique<testing::TLinuxStation>();
  const testing::TLinuxStation::TUser student = FStation->Student();
  // StationDesk's account must reach its program and its files below the root.
  if (::chmod(FRoot.Path().c_str(), 0755) != 0) throw std::runtime_error("cannot open the root to StationDesk");
  std::filesystem::create_directories(FRoot / "x");
  FXvfb = std::make_unique<testing::TXvfb>(FRoot / "x");
  if (FXvfb->Display().empty()) throw std::runtime_error("Xvfb did not start");
  // Written into the student's runtime folder and owned by the student's uid and gid, so the
  // session's clients can connect to the display.
  FXvfb->WriteClientAuthority("/run/user/" + std::to_string(student.Uid) + "/Xauthority", student.Uid, student.Gid);
  FStation->AddSession(testing::TLinuxStation::DisplaySession("7", student, FXvfb->Display()));
  FLab = std::make_unique<testing::LabServer>(FRoot, kPassword, AScenario);
  FService = std::make_unique<testing::Station>(
      FRoot, FLab->GuardContextUrl(), kPassword, "{}", FStation->ServiceEnvironment(),
      "\"StationType\"=\"regular\"\n\"StationDeskAccount\"=\"" + FStation->Desk().Name + "\"\n");
  // Both conditions are needed: a pid alone can belong to a StationDesk whose init has not run,
  // and the log line marks the end of that init.
  if (!testing::WaitUntil([&] { return DeskPid() > 0 && DeskLog().find("Init result ") != std::string::npos; },
                          std::chrono::seconds(60))) {
    throw std::runtime_error("StationDesk did not start\n" + FService->Log() + DeskLog());
  }
}

std::string TX11Station::DeskLog() const { return FRoot.ReadFile(kDeskLog); }

std::string TX11Station::Name() const {
  std::string name;
  // Scans labsim's log lines for the first state or websocket packet that names a station; if none
  // comes within 30 s, the name stays empty and is returned empty.
  FLab->WaitFor(
      [&](const nlohmann::json& ALine) {
        if (ALine.value("kind", "") != "state" && ALine.value("kind", "") != "ws_packet") return false;
        name = ALine.value("station", "");
        return !name.empty();
      },
      std::chrono::seconds(30));
  return name;
}

std::string TX11Station::Probe() const { return FXvfb->Probe(KESTRUM_GRAB_PROBE); }

std::optional<TProcessUse> ReadProcessUse(int APid) {
  std::ifstream stat("/proc/" + std::to_string(APid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')', so fields are taken after the
  // last ')'; close + 2 skips it and the space after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // From the state (field 3): utime and stime are fields 14 and 15, rss 24.
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  long rssPages = 0;
  // Field 3 is the state right after the name, so at counts fields as /proc numbers them; a short
  // line stops early and leaves zeros.
  for (int at = 3; at <= 24 && fields >> field; ++at) {
    if (at == 14) utime = std::stoull(field);
    if (at == 15) stime = std::stoull(field);
    if (at == 24) rssPages = std::stol(field);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Clock ticks become seconds and pages become KiB; with 4096-byte pages, 1000 resident pages
  // report 4000 KiB.
  return TProcessUse{static_cast<double>(utime + stime) / ticks, rssPages * (::sysconf(_SC_PAGESIZE) / 1024)};
}

}  // namespace kestrum::bench
