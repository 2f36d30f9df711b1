// Who is at the other end of a local connection: the owner of the connecting
// TCP socket from the kernel's socket table, only while it is established; the
// credentials of a Unix socket's peer; and a Unix socket that only its account
// and root can reach.
#include "platform/peer_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/listening_socket.h"
#include "platform/types.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;
using testing::WaitUntil;

constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 65533;

// A child process as another user that connects (to a loopback port, or a
// Unix socket's path), reports the connect's errno (0: connected) and keeps
// the connection until told to close it, then waits to be told to end.
class Client {
 public:
  Client(uid_t AUser, int APort, const std::string& APath = {}) {
    if (::pipe(FReport) != 0 || ::pipe(FOrders) != 0) throw std::runtime_error("pipe");
    FPid = ::fork();
    if (FPid == 0) Run(AUser, APort, APath);
    ::close(FReport[1]);
    ::close(FOrders[0]);
  }
  ~Client() {
    ::close(FOrders[1]);
    ::waitpid(FPid, nullptr, 0);
    ::close(FReport[0]);
  }
  // The connect's errno; -1 when the child said nothing.
  int Result() {
    int error = -1;
    return ::read(FReport[0], &error, sizeof error) == sizeof error ? error : -1;
  }
  void CloseConnection() {
    const char order = 'c';
    [[maybe_unused]] const auto written = ::write(FOrders[1], &order, 1);
  }

 private:
  [[noreturn]] void Run(uid_t AUser, int APort, const std::string& APath) {
    ::close(FReport[0]);
    ::close(FOrders[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(AUser) != 0 || ::setuid(AUser) != 0) ::_exit(2);
    int fd = -1;
    int result = 0;
    if (APath.empty()) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(APort));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) result = errno;
    } else {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, APath.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) result = errno;
    }
    [[maybe_unused]] auto written = ::write(FReport[1], &result, sizeof result);
    char order = 0;
    if (::read(FOrders[0], &order, 1) == 1) ::close(fd);
    [[maybe_unused]] auto ended = ::read(FOrders[0], &order, 1);
    ::_exit(0);
  }

  int FReport[2] = {-1, -1};
  int FOrders[2] = {-1, -1};
  pid_t FPid = -1;
};

class Accepted {
 public:
  explicit Accepted(int AListener) : FFd(::accept4(AListener, nullptr, nullptr, SOCK_CLOEXEC)) {}
  ~Accepted() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const { return FFd; }

 private:
  int FFd;
};

TEST(LinuxPeerIdentity, ALoopbackPeerIsItsSocketsOwnerWhileEstablished) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root: the client is another user";
  const TLoopbackListener listener;
  for (const uid_t user : {uid_t{0}, kNobody}) {
    Client client(user, listener.Port());
    ASSERT_EQ(client.Result(), 0) << user;
    const Accepted accepted(listener.Descriptor());
    ASSERT_GE(accepted.Get(), 0);
    const TLoopbackPeer peer = LoopbackPeer(accepted.Get());
    EXPECT_TRUE(peer.Found) << user;
    EXPECT_TRUE(peer.Established) << user;
    EXPECT_EQ(peer.Owner, user);
    // A TCP socket has no peer credentials worth reading.
    EXPECT_FALSE(UnixPeerUser(accepted.Get()).has_value());

    // Closed by the client: whatever the table says now, it names no owner.
    client.CloseConnection();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const TLoopbackPeer closed = LoopbackPeer(accepted.Get());
          return !closed.Found || !closed.Established;
        },
        5s))
        << user;
  }
}

TEST(LinuxPeerIdentity, AUnixSocketIsItsAccountsAndItsPeersCarryTheirUid) {
  ASSERT_EQ(::geteuid(), 0u);
  TempRoot root;
  // Others must be able to pass the temporary folder to reach the socket.
  std::filesystem::permissions(root.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                std::filesystem::perms::group_exec);
  const std::string path = root / "run/kestrum-guard/desk.sock";
  TUnixListener listener(path, kNobody);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((root / "run/kestrum-guard").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(IsInheritedUnixListener(listener.Descriptor()));
  EXPECT_FALSE(InheritedListenerPort(listener.Descriptor()).has_value());

  for (const uid_t user : {uid_t{0}, kNobody}) {
    Client client(user, 0, path);
    ASSERT_EQ(client.Result(), 0) << user;
    const Accepted accepted(listener.Descriptor());
    EXPECT_EQ(UnixPeerUser(accepted.Get()), user);
    EXPECT_FALSE(LoopbackPeer(accepted.Get()).Found);
  }
  // Another account does not get as far as a connection.
  Client stranger(kStranger, 0, path);
  EXPECT_EQ(stranger.Result(), EACCES);
}

TEST(LinuxPeerIdentity, AUnixSocketIsNotMadeWhereOthersMayWrite) {
  TempRoot root;
  const std::string folder = root / "shared";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  EXPECT_THROW(TUnixListener(folder + "/desk.sock", std::nullopt), PlatformError);
  EXPECT_THROW(TUnixListener(root / std::string(120, 'x'), std::nullopt), PlatformError);
  // A stale file at the path is replaced.
  const std::string path = root / "own/desk.sock";
  std::filesystem::create_directories(root / "own");
  { std::ofstream(path) << "stale"; }
  const TUnixListener listener(path, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_socket(path));
}

}  // namespace
}  // namespace kestrum::platform
