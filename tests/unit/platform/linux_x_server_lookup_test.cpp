// The look for a session's X server: a walk of every process's descriptors made
// only when it may find something new (other sockets, another display or
// terminal of the session) and otherwise with a growing back-off.
#include "platform/linux/x_server_lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using TClock = TXServerLookup::TClock;

class XServerLookupTest : public ::testing::Test {
 protected:
  TXServerLookup Lookup() {
    TXServerLookup::TSource source;
    source.Sockets = [this] { return FSockets; };
    source.Find = [this](int ADisplay, int ATerminal) {
      ++FScans;
      FLastAsked = {ADisplay, ATerminal};
      return FServer;
    };
    source.Now = [this] { return FNow; };
    return TXServerLookup(std::move(source));
  }

  // Looks once a "round" (3 s) for that long; how many walks it made.
  int ScansOver(TXServerLookup& ALookup, std::chrono::seconds AFor, int ADisplay, int ATerminal) {
    const int before = FScans;
    for (auto passed = 0s; passed < AFor; passed += 3s) {
      ALookup.Find(ADisplay, ATerminal);
      FNow += 3s;
    }
    return FScans - before;
  }

  std::vector<std::pair<unsigned long, int>> FSockets{{1001, 0}};
  std::optional<TXServer> FServer;
  TClock::time_point FNow = TClock::time_point() + 1000h;
  int FScans = 0;
  std::pair<int, int> FLastAsked{-2, -2};
};

TEST_F(XServerLookupTest, ASessionWithoutItsServerIsWalkedWithABackOffNotEveryRound) {
  TXServerLookup lookup = Lookup();
  // The session holds terminal 2; some other display's server listens.
  const int scans = ScansOver(lookup, 600s, -1, 2);
  // Every round would be 200; a back-off growing to 30 s makes about 25.
  EXPECT_GE(scans, 10);
  EXPECT_LE(scans, 30);
  EXPECT_EQ(FLastAsked, std::make_pair(-1, 2));
}

TEST_F(XServerLookupTest, NoListeningSocketOfTheDisplayMeansNoWalk) {
  TXServerLookup lookup = Lookup();
  EXPECT_EQ(ScansOver(lookup, 60s, 5, 0), 0) << "only display 0 listens";
  FSockets.clear();
  EXPECT_EQ(ScansOver(lookup, 60s, -1, 2), 0);
}

TEST_F(XServerLookupTest, NewSocketsOrAnotherDisplayOfTheSessionAreLookedAtAtOnce) {
  TXServerLookup lookup = Lookup();
  lookup.Find(-1, 2);
  FNow += 100ms;
  lookup.Find(-1, 2);
  ASSERT_EQ(FScans, 1) << "backed off";

  struct Case {
    const char* What;
    std::vector<std::pair<unsigned long, int>> Sockets;
    int Display;
    int Terminal;
  };
  const Case cases[] = {
      {"a server started: a new listening socket", {{1001, 0}, {1002, 1}}, -1, 2},
      {"the session names its display (logind's session event)", {{1001, 0}, {1002, 1}}, 1, 2},
      {"the session's terminal changed", {{1001, 0}, {1002, 1}}, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FSockets = c.Sockets;
    const int before = FScans;
    FNow += 100ms;
    lookup.Find(c.Display, c.Terminal);
    EXPECT_EQ(FScans, before + 1);
    EXPECT_EQ(FLastAsked, std::make_pair(c.Display, c.Terminal));
    FNow += 100ms;
    lookup.Find(c.Display, c.Terminal);
    EXPECT_EQ(FScans, before + 1) << "then backed off again";
  }
}

TEST_F(XServerLookupTest, AServerFoundIsGivenEveryTimeAndAMissAfterItStartsAfresh) {
  TXServerLookup lookup = Lookup();
  FServer = TXServer{.Pid = 77, .Uid = 0, .Display = 0, .AuthFile = "/run/auth"};
  for (int i = 0; i < 3; ++i) {
    const auto found = lookup.Find(0, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Pid, 77);
  }
  EXPECT_EQ(FScans, 3) << "a server found is never taken from memory: it may have gone";
  FServer.reset();
  lookup.Find(0, 0);
  FNow += 1500ms;
  FServer = TXServer{.Pid = 78, .Uid = 0, .Display = 0, .AuthFile = ""};
  const auto again = lookup.Find(0, 0);
  ASSERT_TRUE(again) << "the first back-off is short";
  EXPECT_EQ(again->Pid, 78);
}

}  // namespace
}  // namespace kestrum::platform
