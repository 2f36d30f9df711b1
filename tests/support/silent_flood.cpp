/*
 * Holds a set of loopback connections to a port that send nothing, from a forked child that drops
 * to another user. The child reopens every connection the server answers or closes, and once a
 * second it writes its counts to a pipe. The parent reads the latest counts from the non-blocking
 * read end through Stats() and waits on them with WaitForRounds. The destructor kills and reaps
 * the child.
 */
#include "tests/support/silent_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrum::testing {

namespace {

int OpenSilent(int APort) {
  // Non-blocking, so connect returns at once and a full backlog does not stall the child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In progress is as good as connected: the server takes it from its backlog.
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return fd;
}

// The child: only system calls on memory prepared before the fork.
[[noreturn]] void Flood(int APort, uid_t AUser, std::vector<pollfd>& AConnections, int AReport) {
  // Each connection needs one descriptor, and 64 more leave room for the pipe, the standard
  // streams and the rest.
  const rlim_t wanted = AConnections.size() + 64;
  rlimit limit{wanted, wanted};
  // The limit is raised before dropping privileges, since raising a hard limit normally needs
  // them; exit code 2 tells this failure apart from the drop failing.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  // Supplementary groups must be cleared and the group changed while still privileged, so setuid
  // comes last; AUser serves as both the user and the group id.
  if (::setgroups(0, nullptr) != 0 || ::setgid(AUser) != 0 || ::setuid(AUser) != 0) ::_exit(3);
  SilentFlood::TStats stats;
  // A socket that failed to open gets fd -1; poll ignores it with revents 0, so the loop below
  // retries it in each round.
  for (auto& connection : AConnections) connection = pollfd{OpenSilent(APort), POLLIN, 0};
  for (;;) {
    ::poll(AConnections.data(), AConnections.size(), 0);
    stats.Open = 0;
    for (auto& connection : AConnections) {
      // A live connection with no event is still silent and waiting, so it only counts as open.
      if (connection.fd >= 0 && connection.revents == 0) {
        ++stats.Open;
        continue;
      }
      // Answered (503) or closed by the server: gone, and opened again.
      if (connection.fd >= 0) {
        ::close(connection.fd);
        ++stats.Closed;
      }
      // Connections that failed to open are retried here as well, without adding to Closed.
      connection.fd = OpenSilent(APort);
      connection.revents = 0;
    }
    ++stats.Rounds;
    // Writes only one small record, so the parent never reads a torn one.
    [[maybe_unused]] const auto written = ::write(AReport, &stats, sizeof stats);
    ::usleep(1000 * 1000);
  }
}

}  // namespace

SilentFlood::SilentFlood(int APort, uid_t AUser, std::size_t ACount) {
  int report[2];
  // O_CLOEXEC keeps the pipe out of programs the processes start later.
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the flood");
  // The pollfd vector is sized before the fork, so the child does not need to allocate.
  std::vector<pollfd> connections(ACount);
  FPid = ::fork();
  // The child never returns from Flood: it either exits or loops until it is killed.
  if (FPid == 0) {
    ::close(report[0]);
    Flood(APort, AUser, connections, report[1]);
  }
  ::close(report[1]);
  FReport = report[0];
  ::fcntl(FReport, F_SETFL, O_NONBLOCK);
}

SilentFlood::~SilentFlood() {
  // SIGKILL cannot be caught, and waitpid reaps the child so it leaves no zombie.
  if (FPid > 0) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  if (FReport >= 0) ::close(FReport);
}

// Reads all queued records and keeps the newest; when the pipe is empty the non-blocking read
// fails and the last known counts are returned, which start at zero.
SilentFlood::TStats SilentFlood::Stats() {
  TStats stats;
  while (::read(FReport, &stats, sizeof stats) == static_cast<ssize_t>(sizeof stats)) FLast = stats;
  return FLast;
}

bool SilentFlood::WaitForRounds(std::size_t ARounds, std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  // Rounds rise about once a second, so checking every 50 ms is enough; on timeout it returns
  // false.
  while (Stats().Rounds < ARounds) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace kestrum::testing
