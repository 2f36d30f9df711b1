// Which sessions may shut the station down or restart it, as the linux backend
// reads them from logind (python3-dbusmock's, on a private bus).
#include <gtest/gtest.h>

#include "platform/linux/logind.h"
#include "platform/platform.h"
#include "service/localserver/station_action_request.h"
#include "tests/support/dbus_mock.h"

namespace kestrum {
namespace {

using testing::kMockInterface;
using testing::TDBusMock;

// The logind manager object and the session interface, as the mock serves them on its private bus.
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// Every administrator query answers no and no account id is found, so only the session properties
// set on the mock decide the result.
class TNoAccounts : public platform::IAccounts {
 public:
  bool IsAdministrator(std::string_view) override { return false; }
  bool IsProcessOwnerAdministrator(int) override { return false; }
  bool IsCurrentProcessAdministrator() override { return false; }
  std::optional<std::string> AccountId(std::string_view) override { return std::nullopt; }
  std::string AccountDomain(std::string_view) override { return "LAB"; }
};

// Builds the mock's object path for a session from its id string.
std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

TEST(StationActionLinux, OnlyAnInteractiveSessionAtTheSeatCountsAsTheStationsOwn) {
  // The test is skipped when the mock's tools are missing; the returned string names what is
  // missing.
  if (const auto missing = TDBusMock::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  TDBusMock mock("logind");
  TNoAccounts accounts;
  // The logind backend connects to the private bus address of the mock rather than to the system
  // bus.
  platform::TLogindTerminalServices sessions(std::make_shared<platform::TLogindBus>(mock.Address()),
                                                     accounts);
  struct Case {
    const char* id;
    const char* type;
    const char* sessionClass;
    bool remote;
    const char* remoteHost;
    bool seatless;
    bool ownSeat;
  };
  // Only rows 2 and 3 are expected to count: local user sessions of type x11 or wayland that have
  // a seat. Remote, greeter, tty and seatless sessions do not, and a remote session on the seat
  // (row 4) does not either.
  const Case cases[] = {
      {"2", "x11", "user", false, "", false, true},
      {"3", "wayland", "user", false, "", false, true},
      {"4", "x11", "user", true, "thin-04", false, false},  // a remote desktop that logind puts on the seat
      {"5", "x11", "user", true, "thin-05", true, false},
      {"6", "x11", "greeter", false, "", false, false},
      {"7", "tty", "user", false, "", false, false},
      {"8", "x11", "user", false, "", true, false},
  };
  for (const auto& c : cases) {
    // Every session is added on seat0 for uid 1000 and user alice, so only the properties set next
    // tell them apart.
    mock.Call(kManagerPath, kMockInterface, "AddSession", "ssusb", c.id, "seat0", 1000u, "alice", 1);
    mock.SetText(SessionPath(c.id), kSession, "Type", c.type);
    mock.SetText(SessionPath(c.id), kSession, "Class", c.sessionClass);
    mock.SetFlag(SessionPath(c.id), kSession, "Remote", c.remote);
    mock.SetText(SessionPath(c.id), kSession, "RemoteHost", c.remoteHost);
    if (c.seatless) {
      // Setting Seat to an empty id with the root path "/" detaches the session from any seat.
      mock.Call(SessionPath(c.id), "org.freedesktop.DBus.Properties", "Set", "ssv", kSession, "Seat", "(so)", "",
                "/");
    }
  }
  for (const auto& c : cases) {
    // The ids are numeric strings, so stoul gives the session id the backend is asked about.
    EXPECT_EQ(SessionAtOwnSeat(sessions, static_cast<std::uint32_t>(std::stoul(c.id))), c.ownSeat) << c.id;
  }
  // Session 44 was never added, so it cannot be the station's own.
  EXPECT_FALSE(SessionAtOwnSeat(sessions, 44));
  // logind gone: no session is the station's own.
  mock.StopTemplate();
  // Session 2 counted as the station's own above, so this result comes only from logind being
  // gone.
  EXPECT_FALSE(SessionAtOwnSeat(sessions, 2));
}

}  // namespace
}  // namespace kestrum
