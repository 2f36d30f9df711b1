// The session's X server and its authority: which process may be believed, and
// an authority copied for another account.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/x_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb.h"

namespace kestrum::platform {
namespace {

using testing::TempRoot;

TEST(XServer, LocalDisplayNames) {
  struct Case {
    const char* Display;
    std::optional<int> Number;
  };
  const Case cases[] = {{":0", 0},          {":12.0", 12},       {":7.1", 7},     {"", std::nullopt},
                        {":", std::nullopt}, {"host:0", std::nullopt}, {":0.x", std::nullopt},
                        {":-1", std::nullopt}, {"/tmp/launch:0", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(LocalDisplayNumber(c.Display), c.Number) << c.Display;
}

TEST(XServer, OnlyListeningXSocketsCount) {
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1001 /tmp/.X11-unix/X3\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1002 @/tmp/.X11-unix/X3\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 1003 /tmp/.X11-unix/X3\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1004 /tmp/.X11-unix/Xfoo\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1005 /run/user/1000/bus\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1006\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1007 /tmp/.X11-unix/X12\n";
  const std::vector<std::pair<unsigned long, int>> expected{{1001, 3}, {1002, 3}, {1007, 12}};
  EXPECT_EQ(ListeningXSockets(table), expected);
}

TEST(XServer, ArgumentsNameTheAuthorityAndTheTerminal) {
  const auto found = ReadXServerArguments({"/usr/lib/xorg/Xorg", ":0", "-seat", "seat0", "-auth",
                                           "/var/run/lightdm/root/:0", "-nolisten", "tcp", "vt7", "-novtswitch"});
  EXPECT_EQ(found.AuthFile, "/var/run/lightdm/root/:0");
  EXPECT_EQ(found.Terminal, 7);
  const auto none = ReadXServerArguments({"Xvfb", ":5", "-auth"});
  EXPECT_EQ(none.AuthFile, "");
  EXPECT_EQ(none.Terminal, 0);
}

TEST(XServer, TheCookieIsCopiedForAnotherAccountAndOnlyFromTrustedFiles) {
  TempRoot root;
  const uid_t self = geteuid();
  const std::string cookie("\x01\x02secret-cookie\x00\xff", 17);
  const std::string own = root / "own";
  WriteDisplayAuthority(own, 42, cookie, self, getegid());
  struct stat info {};
  ASSERT_EQ(stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string error;
  EXPECT_EQ(ReadDisplayCookie({1, self, 42, own}, error), cookie) << error;
  // The server admits every cookie of its file: an entry written for another
  // display number still opens this one, the display's own entry first.
  EXPECT_EQ(ReadDisplayCookie({1, self, 43, own}, error), cookie) << error;
  const std::string two = root / "two";
  WriteDisplayAuthority(two, 0, "first-cookie", self, getegid());
  {
    const std::string other = root / "other";
    WriteDisplayAuthority(other, 7, "seventh-cookie", self, getegid());
    std::ofstream(two, std::ios::app | std::ios::binary) << std::ifstream(other, std::ios::binary).rdbuf();
  }
  EXPECT_EQ(ReadDisplayCookie({1, self, 7, two}, error), "seventh-cookie") << error;
  EXPECT_EQ(ReadDisplayCookie({1, self, 3, two}, error), "first-cookie") << error;
  const std::string empty = root / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(ReadDisplayCookie({1, self, 43, empty}, error), std::nullopt);
  EXPECT_NE(error.find("no cookie for display :43"), std::string::npos) << error;

  // A link to it is not followed; a file named relatively is not read.
  ASSERT_EQ(symlink(own.c_str(), (root / "link").c_str()), 0);
  EXPECT_EQ(ReadDisplayCookie({1, self, 42, root / "link"}, error), std::nullopt);
  EXPECT_EQ(ReadDisplayCookie({1, self, 42, "own"}, error), std::nullopt);

  if (self == 0) {
    // Root reads only root's files and those of the server's own user.
    ASSERT_EQ(chown(own.c_str(), 4242, 4242), 0);
    EXPECT_EQ(ReadDisplayCookie({1, 0, 42, own}, error), std::nullopt);
    EXPECT_NE(error.find("not a regular file of root or of the X server's user"), std::string::npos) << error;
    EXPECT_EQ(ReadDisplayCookie({1, 4242, 42, own}, error), cookie) << error;
  }
}

// A /proc of its own: processes by pid, each with its command line, its stat
// line (the parent) and descriptors that are links to sockets.
class FakeProc {
 public:
  void Process(int APid, int AParent, const std::string& ACommand, std::vector<unsigned long> ASockets) {
    const std::string folder = FRoot / std::to_string(APid);
    std::filesystem::create_directories(folder + "/fd");
    FRoot.WriteFile(std::to_string(APid) + "/cmdline", ACommand);
    FRoot.WriteFile(std::to_string(APid) + "/stat",
                    std::to_string(APid) + " (x) S " + std::to_string(AParent) +
                        " 1 1 0 -1 0 0 0 0 0 0 0 0 20 0 1 0 4242 0 0");
    int fd = 3;
    for (const unsigned long inode : ASockets) {
      std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", folder + "/fd/" + std::to_string(fd++));
    }
  }
  void Sockets(const std::string& ATable) { FRoot.WriteFile("net/unix", ATable); }
  std::string Path() const { return FRoot.Path(); }

 private:
  testing::TempRoot FRoot;
};

TEST(XServer, AChildOfTheServerHoldingItsSocketsIsNoSecondClaimant) {
  FakeProc proc;
  proc.Sockets("Num       RefCount Protocol Flags    Type St Inode Path\n"
               "0000000000000000: 00000002 00000000 00010000 0001 01 5001 /tmp/.X11-unix/X5\n");
  using namespace std::string_literals;
  proc.Process(100, 1, "/usr/bin/Xvfb\0:5\0-auth\0/run/x.auth\0"s, {5001});
  // The keymap compiler the server forked, for a moment with the server's sockets.
  proc.Process(101, 100, "/usr/bin/xkbcomp\0-w\0001\0"s, {5001});
  const auto server = FindXServer(5, 0, proc.Path());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Pid, 100);
  EXPECT_EQ(server->AuthFile, "/run/x.auth");

  // Two unrelated claimants of root's: none is believed.
  proc.Process(200, 1, "/usr/bin/Xvfb\0:5\0-auth\0/tmp/other\0"s, {5001});
  EXPECT_FALSE(FindXServer(5, 0, proc.Path()));
}

TEST(XServer, TheServerIsTheProcessHoldingTheDisplaysSocket) {
  if (!testing::TXvfb::Available()) GTEST_SKIP() << "Xvfb is not installed";
  testing::TXvfb xvfb;
  const auto number = LocalDisplayNumber(xvfb.Display());
  ASSERT_TRUE(number);
  const auto server = FindXServer(*number, 0);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Pid, xvfb.Pid());
  EXPECT_EQ(server->Uid, geteuid());
  EXPECT_EQ(server->Display, *number);
  // No server claims a display nobody holds, nor a terminal without a display.
  EXPECT_FALSE(FindXServer(*number + 1000, 0));
  EXPECT_FALSE(FindXServer(-1, 63));
}

}  // namespace
}  // namespace kestrum::platform
