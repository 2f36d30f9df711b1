// StationDesk's command line, its log file and the switches the service hands it.
#include "uimodule/desk_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_root.h"
#include "uimodule/command_line.h"

namespace kestrum {
namespace {

// The first argument is the port and the second the session id. A port that is not a number, or is
// 0 or 70000, falls back to 8087. The session is read on its own, and "-3", "3x" and "" all give
// none.
TEST(DeskCommandLine, PortAndSessionId) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::optional<std::uint32_t> session;
  };
  const Case cases[] = {
      {{}, 8087, std::nullopt},
      {{"9000"}, 9000, std::nullopt},
      {{"9000", "3"}, 9000, 3u},
      {{"port", "3"}, 8087, 3u},
      {{"0", "3"}, 8087, 3u},
      {{"70000", "1000001"}, 8087, 1000001u},
      {{"9000", "-3"}, 9000, std::nullopt},
      {{"9000", "3x"}, 9000, std::nullopt},
      {{"9000", ""}, 9000, std::nullopt},
  };
  for (const Case& c : cases) {
    const TDeskCommandLine line = ParseDeskCommandLine(c.args);
    EXPECT_EQ(line.ServicePort, c.port);
    EXPECT_EQ(line.SessionId, c.session);
  }
}

// The runtime folder wins whenever XDG_RUNTIME_DIR is set. Without it, the lock file goes in the
// logs folder under the temporary root.
TEST(DeskLockFile, RuntimeFolderFirst) {
  testing::TempRoot root;
  testing::ScopedPlatform platform(root);
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied now because the pointer getenv returned may not survive the setenv calls
  // below.
  const std::string saved = previous ? previous : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(DeskLockFileName(5), "/run/user/1000/stationdesk.5.lock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DeskLockFileName(5), root.Path() + "/var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.5.lock");
  // The variable is put back only if it was set before. Otherwise it stays unset.
  if (previous) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// Both helpers resolve names in the logs folder under the temporary root that the platform is
// pointed at.
class DeskLogTest : public ::testing::Test {
 protected:
  std::string LogFile(std::string_view AName) const {
    return root / ("var/lib/Kestrum Inc/Kestrum Guard/Logs/" + std::string(AName));
  }
  std::string Read(std::string_view AName) const {
    return root.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/Logs/" + std::string(AName));
  }

  testing::TempRoot root;
  testing::ScopedPlatform platform{root};
};

// The session's own file is used only once it exists. Session 4 has no file, so it keeps the
// shared name.
TEST_F(DeskLogTest, TheSessionsOwnFileWhenTheServiceMadeIt) {
  EXPECT_EQ(TDeskLog::LogFileName(3), LogFile("stationdesk.log"));
  root.WriteFile("var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.3.log", "");
  EXPECT_EQ(TDeskLog::LogFileName(3), LogFile("stationdesk.3.log"));
  EXPECT_EQ(TDeskLog::LogFileName(4), LogFile("stationdesk.log"));
}

// Level 4 drops finer but keeps fine, and -1 turns logging off. An unreadable level leaves the log
// off, and an unreadable size leaves the start size. The switch names match regardless of case,
// and unknown switches are ignored.
TEST_F(DeskLogTest, SwitchesSetLevelAndSize) {
  TDeskLog log(LogFile("stationdesk.log"));
  // Before any switch, the log lets finest messages through.
  TLogger::Finest("finest at start");
  log.ApplySwitches({{"loglevel", "4"}, {"unrelated", "1"}});
  TLogger::Finer("finer dropped");
  TLogger::Fine("fine kept");
  log.ApplySwitches({{"loglevel", "-1"}});
  TLogger::Severe("nothing while off");
  log.ApplySwitches({{"loglevel", "nine"}, {"MaxFileLogSize", "many"}});
  TLogger::Severe("still off");
  log.ApplySwitches({{"LOGLEVEL", "2"}});
  TLogger::Severe("severe kept");
  EXPECT_EQ(log.MaxFileLogSize(), TDeskLog::kStartMaxFileLogSize);

  const std::string text = Read("stationdesk.log");
  for (const char* kept : {"finest at start", "fine kept", "severe kept"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  for (const char* dropped : {"finer dropped", "nothing while off", "still off"}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  }

  // 0 is the default limit; a new limit applies to the file being written: it
  // moves aside once it reaches it.
  log.ApplySwitches({{"MaxFileLogSize", "0"}});
  // A size of 0 gives the handler's default limit, not zero.
  EXPECT_EQ(log.MaxFileLogSize(), TFileLoggerHandler::kDefaultMaxFileLogSize);
  log.ApplySwitches({{"MaxFileLogSize", "1"}});
  EXPECT_EQ(log.MaxFileLogSize(), 1);
  // 1100 lines of 1000 characters push the file past the new limit, so the earlier text is found
  // in stationdesk.bak while the newest line is in a fresh stationdesk.log.
  const std::string line(1000, 'x');
  for (int i = 0; i < 1100; ++i) TLogger::Severe(line);
  TLogger::Severe("after the new limit");
  EXPECT_NE(Read("stationdesk.bak").find("severe kept"), std::string::npos);
  EXPECT_NE(Read("stationdesk.log").find("after the new limit"), std::string::npos);
  // The level from LOGLEVEL 2 is still in force after the size switches.
  EXPECT_EQ(log.Handler().Level(), 2);
}

}  // namespace
}  // namespace kestrum
