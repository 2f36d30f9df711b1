// Administrator test and account ids over the machine's real accounts, and over
// fake account files seen only by a child process in a mount namespace of its own.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "platform/linux/linux_accounts.h"
#include "platform/linux/linux_system_info.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

// Fixture whose single TLinuxAccounts answers from the machine's real account files; the child in
// WithAccountFiles builds its own instance, so that one reads the bound-over files instead.
class LinuxAccountsTest : public ::testing::Test {
 protected:
  TLinuxAccounts FAccounts;
};

TEST_F(LinuxAccountsTest, RootIsAnAdministrator) {
  EXPECT_TRUE(FAccounts.IsAdministrator("root"));
  // The tests expect a "DOMAIN\name" form to be judged by the name after the backslash, whatever
  // the domain is, and the account id to be the uid as decimal text.
  EXPECT_TRUE(FAccounts.IsAdministrator("LAB\\root"));
  EXPECT_TRUE(FAccounts.IsUidAdministrator(0));
  EXPECT_EQ(FAccounts.AccountId("root"), "0");
  EXPECT_EQ(FAccounts.AccountId("ANYDOMAIN\\root"), "0");
}

TEST_F(LinuxAccountsTest, UnknownAccountsAreNothing) {
  for (const char* user : {"kestrum-no-such-user", "", "LAB\\", "root\\kestrum-no-such-user"}) {
    SCOPED_TRACE(user);
    EXPECT_FALSE(FAccounts.IsAdministrator(user));
    EXPECT_FALSE(FAccounts.AccountId(user).has_value());
  }
}

TEST_F(LinuxAccountsTest, OrdinaryAccountIsNoAdministrator) {
  const passwd* nobody = getpwnam("nobody");
  // Skipped where the machine has no "nobody"; the expected id is its uid taken straight from the
  // passwd database.
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" on this machine";
  EXPECT_FALSE(FAccounts.IsAdministrator("nobody"));
  EXPECT_EQ(FAccounts.AccountId("nobody"), std::to_string(nobody->pw_uid));
}

// Runs answer() in a child that sees the given files as /etc/passwd and
// /etc/group; nullopt when this machine does not allow a private mount namespace.
std::optional<std::string> WithAccountFiles(const std::string& passwd, const std::string& group,
                                            const std::function<std::string()>& answer) {
  // The fake files are written before the fork, because the child's bind mounts need existing
  // source files at these paths.
  testing::TempRoot root;
  root.WriteFile("passwd", passwd);
  root.WriteFile("group", group);
  int channel[2];
  // The pipe carries the child's text back to the parent, which reads it until end of file.
  if (pipe(channel) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // unshare gives the child a mount namespace of its own, and making "/" recursively private
    // keeps the two bind mounts from propagating to the rest of the machine. Any failing step
    // exits with 2, which the parent turns into nullopt so the test skips.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((root / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount((root / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      _exit(2);
    }
    // answer() runs only after the mounts, so every account lookup inside it reads the fake files.
    const std::string text = answer();
    const bool written = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // _exit leaves the forked copy without running exit handlers or the test framework's teardown;
    // 3 marks a short write.
    _exit(written ? 0 : 3);
  }
  // The parent must close its own write end, or read would never see end of file after the child
  // exits.
  close(channel[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t count; (count = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, count);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Any exit other than a clean 0 gives nullopt: mount failure (2), short write (3), or death by
  // signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST_F(LinuxAccountsTest, GroupMembershipFromTheAccountFiles) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "alice:x:5001:5001::/home/alice:/bin/sh\n"
      "bob:x:5002:5010::/home/bob:/bin/sh\n"
      "carol:x:5003:5003::/home/carol:/bin/sh\n"
      "dave:x:5004:5004::/home/dave:/bin/sh\n"
      "eve:x:5005:5005::/home/eve:/bin/sh\n";
  // The expected result shows which memberships count. Alice is an administrator through the
  // supplementary "sudo" group, bob through primary gid 5010 ("wheel"), and carol through "admin".
  // Eve is not, because "eve2" is not "eve". Dave is not, because "sudoers" and "users" do not
  // count.
  const std::string group =
      "root:x:0:\n"
      "sudo:x:5027:alice\n"       // a supplementary group
      "wheel:x:5010:\n"           // bob's primary group, listing nobody
      "admin:x:5020:eve2,carol\n"
      "sudoers:x:5030:dave\n"     // a name that only looks like one
      "users:x:100:dave,eve\n"
      "alice:x:5001:\ncarol:x:5003:\ndave:x:5004:\neve:x:5005:\n";
  // The lambda runs only in the child, so it builds its own TLinuxAccounts there.
  const auto answer = WithAccountFiles(passwd, group, [] {
    TLinuxAccounts accounts;
    std::string text;
    for (const char* user : {"root", "alice", "bob", "carol", "dave", "eve", "LAB\\alice"}) {
      text += std::string(user) + "=" + (accounts.IsAdministrator(user) ? "admin" : "user") + " ";
    }
    // uid 5002 is bob, an administrator through his primary group alone.
    text += "uid5002=" + std::string(accounts.IsUidAdministrator(5002) ? "admin" : "user") + " ";
    text += "id(carol)=" + accounts.AccountId("carol").value_or("?");
    return text;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace on this machine";
  EXPECT_EQ(*answer,
            "root=admin alice=admin bob=admin carol=admin dave=user eve=user LAB\\alice=admin uid5002=admin "
            "id(carol)=5003");
}

TEST_F(LinuxAccountsTest, ProcessOwners) {
  // Whether the current process is an administrator must be judged by its effective uid.
  EXPECT_EQ(FAccounts.IsCurrentProcessAdministrator(), FAccounts.IsUidAdministrator(geteuid()));
  if (geteuid() == 0) {
    EXPECT_TRUE(FAccounts.IsCurrentProcessAdministrator());
  }
  // Another process: the init process belongs to root.
  struct stat init {};
  // init's owner is checked through /proc/1 first, since /proc may hide it or it may not be root
  // inside a container.
  if (stat("/proc/1", &init) == 0 && init.st_uid == 0) {
    EXPECT_TRUE(FAccounts.IsProcessOwnerAdministrator(1));
  }
  // Judging the test's own pid agrees with the effective-uid answer only when the real and
  // effective uids are equal, so it is compared only then.
  if (getuid() == geteuid()) {
    EXPECT_EQ(FAccounts.IsProcessOwnerAdministrator(getpid()), FAccounts.IsCurrentProcessAdministrator());
  }
  // None of these ids names a process whose owner can be read, so each must give false.
  for (const int pid : {0, -1, INT_MAX}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(FAccounts.IsProcessOwnerAdministrator(pid));
  }
}

TEST_F(LinuxAccountsTest, DomainIsTheComputerName) {
  const std::string domain = FAccounts.AccountDomain("root");
  EXPECT_FALSE(domain.empty());
  // The expected domain is the upper-cased short host name, and an unknown account gets that same
  // domain.
  EXPECT_EQ(domain, ShortHostNameUpper());
  EXPECT_EQ(FAccounts.AccountDomain("kestrum-no-such-user"), domain);
}

}  // namespace
}  // namespace kestrum::platform
