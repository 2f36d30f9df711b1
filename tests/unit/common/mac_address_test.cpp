// The station's MAC list and the MAC toward the server, over the simulated
// station's adapters (sim/station.json).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/communication.h"
#include "common/mac_address.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

class MacAddressTest : public ::testing::Test {
 protected:
  void WriteStation(const std::string& json) { FRoot.WriteFile("sim/station.json", json); }

  TempRoot FRoot;
  ScopedPlatform FPlatform{FRoot};
};

struct TAdapterCase {
  std::string Name;
  std::string Station;  // station.json; empty for no file
  std::string Parameters;
};

void PrintTo(const TAdapterCase& c, std::ostream* os) { *os << c.Name; }

class MacParametersTest : public MacAddressTest, public ::testing::WithParamInterface<TAdapterCase> {};

TEST_P(MacParametersTest, ListsPciAdaptersThatAreUpOnce) {
  if (!GetParam().Station.empty()) WriteStation(GetParam().Station);
  EXPECT_EQ(TCommunicationModule::GetMacAddressParameters(), GetParam().Parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MacParametersTest,
    ::testing::Values(
        TAdapterCase{"DefaultStation", "", "mac=02:00:00:00:00:01"},
        TAdapterCase{"Mixed",
                     R"({"adapters": [
                       {"name": "eth0", "mac": "00:1A:2B:3C:4D:5E", "pci": true, "up": true},
                       {"name": "wlan0", "mac": "00:1A:2B:3C:4D:70", "pci": false, "up": true},
                       {"name": "eth1", "mac": "00:1A:2B:3C:4D:71", "pci": true, "up": false},
                       {"name": "eth2", "mac": "", "pci": true, "up": true},
                       {"name": "eth3", "mac": "00:1a:2b:3c:4d:5e", "pci": true, "up": true},
                       {"name": "eth4", "mac": "00:1a:2b:3c:4d:5f", "pci": true, "up": true}]})",
                     "mac=00:1A:2B:3C:4D:5E&mac=00:1A:2B:3C:4D:5F"},
        TAdapterCase{"NoAdapters", R"({"adapters": []})", ""},
        TAdapterCase{"OnlyVirtual", R"({"adapters": [{"name": "veth0", "mac": "02:42:AC:11:00:02", "pci": false}]})",
                     ""}),
    [](const auto& info) { return info.param.Name; });

TEST_F(MacAddressTest, PciListIsClearedFirstAndKeepsTheSystemOrder) {
  WriteStation(R"({"adapters": [{"name": "eth1", "mac": "00:00:00:00:00:02"},
                                {"name": "eth0", "mac": "00:00:00:00:00:01"}]})");
  std::vector<std::string> list{"stale"};
  ASSERT_TRUE(GetPciMacAddresses(list));
  EXPECT_EQ(list, (std::vector<std::string>{"00:00:00:00:00:02", "00:00:00:00:00:01"}));
}

struct THostCase {
  std::string Url;
  std::string Host;
};

void PrintTo(const THostCase& c, std::ostream* os) { *os << c.Url; }

class UrlHostTest : public ::testing::TestWithParam<THostCase> {};

TEST_P(UrlHostTest, TakesTheHostPart) { EXPECT_EQ(UrlHost(GetParam().Url), GetParam().Host); }

INSTANTIATE_TEST_SUITE_P(Table, UrlHostTest,
                         ::testing::Values(THostCase{"http://10.0.0.5:8080/kestrum", "10.0.0.5"},
                                           THostCase{"https://lab-server/kestrum/guard?x=1", "lab-server"},
                                           THostCase{"HTTP://user:pw@lab:81", "lab"},
                                           THostCase{"lab-server:8080/kestrum", "lab-server"},
                                           THostCase{"lab-server", "lab-server"},
                                           THostCase{"http://[fe80::1]:8080/", "fe80::1"},
                                           THostCase{"", ""}));

TEST_F(MacAddressTest, MacTowardTheServerIsTheRouteAdaptersInCapitals) {
  WriteStation(R"({"route_mac": "0a:bb:cc:dd:ee:01",
                   "adapters": [{"name": "eth0", "mac": "00:1A:2B:3C:4D:5E"}]})");
  testing::TLogCapture log;
  EXPECT_EQ(GetMacAddress("http://127.0.0.1:8080/kestrum"), "0A:BB:CC:DD:EE:01");
  EXPECT_EQ(log.Count("Host for mac address - 127.0.0.1"), 1);
  // A DNS name is resolved first.
  EXPECT_EQ(GetMacAddress("http://localhost:8080/kestrum"), "0A:BB:CC:DD:EE:01");
  // There is no IPv4 route to an IPv6 address.
  EXPECT_EQ(GetMacAddress("http://[::1]:8080/kestrum"), "");
  EXPECT_EQ(GetMacAddress(""), "");
}

TEST_F(MacAddressTest, WithoutRouteMacTheFirstAdapterLeads) {
  WriteStation(R"({"adapters": [{"name": "wlan0", "mac": "00:1A:2B:3C:4D:70", "pci": false},
                                {"name": "eth0", "mac": "00:1A:2B:3C:4D:5E"}]})");
  EXPECT_EQ(GetMacAddress("http://127.0.0.1/kestrum"), "00:1A:2B:3C:4D:70");
  WriteStation(R"({"adapters": []})");
  EXPECT_EQ(GetMacAddress("http://127.0.0.1/kestrum"), "");
}

}  // namespace
}  // namespace kestrum
