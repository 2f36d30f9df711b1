// The firewall opening on Linux: firewalld over D-Bus (a mock of its interface
// on a private bus), else ufw (a stand-in script in the machine root), else none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/linux/linux_firewall.h"
#include "tests/support/dbus_mock.h"

namespace kestrum::platform {
namespace {

using testing::TDBusMock;
using testing::TempRoot;
using TKind = TFirewallOutcome::TKind;

// Object on which the runtime rule lands: its addPort takes the zone, port, protocol and a fourth
// number. The first test expects exactly "public", "8081", "tcp", "0" there.
constexpr const char* kMainPath = "/org/fedoraproject/FirewallD1";
// Zone object under config where the permanent rule is expected. Its addPort takes only the port
// and the protocol.
constexpr const char* kZonePath = "/org/fedoraproject/FirewallD1/config/zone/7";
// A bus nobody listens on: no firewalld.
constexpr const char* kNoBus = "unix:path=/nonexistent/kestrum-test-bus";

// ufw as the tests play it: "status" tells the state in ufw.state ("active" or
// "inactive"), "allow" keeps one line per rule; every call is logged.
constexpr const char* kUfwScript = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/ufw.calls"
case "$1" in
  status) echo "Status: $(cat "$here/ufw.state")";;
  allow)
    if [ -f "$here/ufw.fail" ]; then echo "ERROR: cannot allow" >&2; exit 1; fi
    if grep -qx "$2" "$here/ufw.rules" 2>/dev/null; then echo "Skipping adding existing rule"; else echo "$2" >> "$here/ufw.rules"; echo "Rule added"; fi;;
esac
)sh";

// Each test gets a fresh TempRoot as the machine root, and ufw exists only when a test calls
// InstallUfw.
class LinuxFirewallTest : public ::testing::Test {
 protected:
  // The script at usr/sbin/ufw prints ufw.state for "status", so passing "inactive" leaves ufw
  // present but switched off.
  void InstallUfw(const std::string& AState) {
    FRoot.WriteFile("usr/sbin/ufw", kUfwScript);
    ::chmod((FRoot / "usr/sbin/ufw").c_str(), 0755);
    FRoot.WriteFile("usr/sbin/ufw.state", AState);
  }
  // The script creates ufw.calls on its first run, so a missing file means ufw was never run and
  // gives the empty string.
  std::string UfwCalls() const { return FRoot.Exists("usr/sbin/ufw.calls") ? FRoot.ReadFile("usr/sbin/ufw.calls") : ""; }

  TempRoot FRoot;
};

TEST_F(LinuxFirewallTest, FirewalldGetsThePortAtRuntimeAndPermanentlyOnce) {
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TDBusMock mock("firewalld");
  // ufw is there too: firewalld, when it runs, is the one asked.
  InstallUfw("active");
  // The second argument is the bus the firewall talks to. Here it is the mock's private bus, so
  // firewalld answers.
  TLinuxFirewall firewall(Folders(FRoot.Path()), mock.Address());

  // The first call must add the rule both at runtime and permanently. The second call must find it
  // present and add nothing, which the call lists below confirm with one entry each.
  const TFirewallOutcome first = firewall.AllowPort(8081);
  EXPECT_EQ(first.Kind, TKind::Added) << first.Error << mock.Log();
  EXPECT_EQ(first.Firewall, "firewalld");
  // Started again: the rule is there and stays one.
  const TFirewallOutcome second = firewall.AllowPort(8081);
  EXPECT_EQ(second.Kind, TKind::AlreadyOpen) << second.Error;

  EXPECT_EQ(mock.MethodCalls(kMainPath, "addPort"),
            (std::vector<std::vector<std::string>>{{"public", "8081", "tcp", "0"}}));
  EXPECT_EQ(mock.MethodCalls(kZonePath, "addPort"), (std::vector<std::vector<std::string>>{{"8081", "tcp"}}));
  // Empty log: with firewalld answering, ufw is not even asked for its status.
  EXPECT_EQ(UfwCalls(), "");
}

TEST_F(LinuxFirewallTest, FirewalldOpenOnlyAtRuntimeGetsThePermanentRule) {
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TDBusMock mock("firewalld");
  // An administrator opened it until the next reload only.
  mock.Call(kMainPath, "org.fedoraproject.FirewallD1.zone", "addPort", "sssi", "public", "8081", "tcp", 0);
  // Drops the set-up call so the check below sees only calls made by AllowPort.
  mock.ClearCalls(kMainPath);
  TLinuxFirewall firewall(Folders(FRoot.Path()), mock.Address());

  // Added rather than AlreadyOpen: a rule present only at runtime still leaves the permanent rule
  // to add. Only the zone object is called.
  EXPECT_EQ(firewall.AllowPort(8081).Kind, TKind::Added);
  EXPECT_TRUE(mock.MethodCalls(kMainPath, "addPort").empty());
  EXPECT_EQ(mock.MethodCalls(kZonePath, "addPort").size(), 1u);
}

TEST_F(LinuxFirewallTest, AFirewalldErrorIsAFailureWithItsReason) {
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TDBusMock mock("firewalld");
  // Replaces addPort on the main object with a method that raises a D-Bus error. Its name must
  // come back in TFirewallOutcome::Error.
  mock.Call(kMainPath, testing::kMockInterface, "AddMethod", "sssss", "org.fedoraproject.FirewallD1.zone", "addPort",
            "sssi", "s",
            "raise dbus.exceptions.DBusException('NOT_AUTHORIZED', name='org.fedoraproject.FirewallD1.Exception')");
  TLinuxFirewall firewall(Folders(FRoot.Path()), mock.Address());
  const TFirewallOutcome outcome = firewall.AllowPort(8081);
  EXPECT_EQ(outcome.Kind, TKind::Failed);
  EXPECT_EQ(outcome.Firewall, "firewalld");
  EXPECT_NE(outcome.Error.find("NOT_AUTHORIZED"), std::string::npos) << outcome.Error;
}

TEST_F(LinuxFirewallTest, WithoutFirewalldAnActiveUfwAllowsThePortOnce) {
  InstallUfw("active");
  // kNoBus leaves firewalld unreachable, so AllowPort falls back to ufw.
  TLinuxFirewall firewall(Folders(FRoot.Path()), kNoBus);
  const TFirewallOutcome first = firewall.AllowPort(8081);
  EXPECT_EQ(first.Kind, TKind::Added) << first.Error;
  EXPECT_EQ(first.Firewall, "ufw");
  EXPECT_EQ(firewall.AllowPort(8081).Kind, TKind::AlreadyOpen);
  // Each AllowPort runs status, then allow. The second allow finds 8081/tcp already in ufw.rules
  // and prints the skipping line, and AllowPort reports AlreadyOpen, so the rules file keeps a
  // single line.
  EXPECT_EQ(UfwCalls(), "status\nallow 8081/tcp\nstatus\nallow 8081/tcp\n");
  EXPECT_EQ(FRoot.ReadFile("usr/sbin/ufw.rules"), "8081/tcp\n");
}

TEST_F(LinuxFirewallTest, NothingIsOpenedWithoutAnActiveFirewall) {
  struct Case {
    const char* Name;
    const char* UfwState;  // nullptr: no ufw
  };
  // Each case builds its own TempRoot instead of FRoot, so files from one case cannot leak into
  // the next.
  for (const Case& c : {Case{"no ufw", nullptr}, Case{"ufw inactive", "inactive"}}) {
    SCOPED_TRACE(c.Name);
    TempRoot root;
    if (c.UfwState != nullptr) {
      root.WriteFile("usr/sbin/ufw", kUfwScript);
      ::chmod((root / "usr/sbin/ufw").c_str(), 0755);
      root.WriteFile("usr/sbin/ufw.state", c.UfwState);
    }
    TLinuxFirewall firewall(Folders(root.Path()), kNoBus);
    EXPECT_EQ(firewall.AllowPort(8081).Kind, TKind::NoFirewall);
    // No rules file: an inactive ufw is never told to allow.
    EXPECT_FALSE(root.Exists("usr/sbin/ufw.rules"));
  }
}

TEST_F(LinuxFirewallTest, AFailingUfwAndABadPortAreFailures) {
  InstallUfw("active");
  // ufw.fail makes the script's allow branch print to stderr and exit with status 1.
  FRoot.WriteFile("usr/sbin/ufw.fail", "");
  TLinuxFirewall firewall(Folders(FRoot.Path()), kNoBus);
  const TFirewallOutcome failed = firewall.AllowPort(8081);
  EXPECT_EQ(failed.Kind, TKind::Failed);
  // The stderr text of the failed allow is carried into Error.
  EXPECT_NE(failed.Error.find("ERROR: cannot allow"), std::string::npos) << failed.Error;
  // 0, -1 and 65536 lie outside the TCP port range, and each gives Failed.
  for (const int port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(firewall.AllowPort(port).Kind, TKind::Failed);
  }
}

}  // namespace
}  // namespace kestrum::platform
