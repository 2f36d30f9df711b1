// The Linux backend's adapter toward a host: the route's local address, the
// interface that holds it, and the interface's hardware address below the root.
#include <gtest/gtest.h>

#include "platform/linux/linux_system_info.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

TEST(RouteMacTest, FindsTheInterfaceOfTheRouteAndReadsItsAddress) {
  testing::TempRoot root;
  // The loopback interface carries 127.0.0.1 on every Linux system.
  root.WriteFile("sys/class/net/lo/address", "02:aa:bb:cc:dd:ee\n");
  TLinuxSystemInfo info{Folders(root.Path())};
  EXPECT_EQ(info.MacAddressTowardHost("127.0.0.1"), "02:aa:bb:cc:dd:ee");

  // The real loopback interface says what it is: it has no hardware address.
  root.WriteFile("sys/class/net/lo/type", "772\n");
  EXPECT_EQ(info.MacAddressTowardHost("127.0.0.1"), "");
}

TEST(RouteMacTest, OnlyDottedIPv4AddressesAreAsked) {
  testing::TempRoot root;
  root.WriteFile("sys/class/net/lo/address", "02:aa:bb:cc:dd:ee\n");
  TLinuxSystemInfo info{Folders(root.Path())};
  for (const char* host : {"", "localhost", "::1", "127.0.0.1 ", "999.0.0.1", "127.0.0.1/../../x"}) {
    EXPECT_EQ(info.MacAddressTowardHost(host), "") << host;
  }
}

}  // namespace
}  // namespace kestrum::platform
