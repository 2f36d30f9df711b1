/*
 * Answers account questions through the NSS lookups. An account is an administrator when its uid
 * is 0, or when its group list, primary group included, holds the gid of sudo, wheel or admin.
 * Accounts can be found by name, by uid, or through the owner of a process's /proc entry. Names
 * may come as "DOMAIN\\name", and only the part after the last backslash is looked up.
 * EnsureSystemAccount makes a missing system account by running useradd with an empty environment.
 */
#include "platform/linux/linux_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/linux_system_info.h"

namespace kestrum::platform {

namespace {

constexpr const char* kAdminGroups[] = {"sudo", "wheel", "admin"};

// "DOMAIN\\name" -> "name".
std::string PlainUserName(std::string_view user) {
  if (const auto slash = user.rfind('\\'); slash != std::string_view::npos) user.remove_prefix(slash + 1);
  return std::string(user);
}

struct TPasswdEntry {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;
  std::string Gecos;
};

template <typename Lookup>
std::optional<TPasswdEntry> LookUpPasswd(Lookup lookup) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no set size; 4096 bytes are tried then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = lookup(&entry, buffer.data(), buffer.size(), &found);
    // On ERANGE the buffer doubles, up to 1 MiB; a larger need, any other error or no match gives
    // nullopt.
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr) return std::nullopt;
    // The strings are copied out because entry points into buffer, which is freed on return; a
    // null GECOS becomes empty.
    return TPasswdEntry{entry.pw_uid, entry.pw_gid, entry.pw_name, entry.pw_gecos ? entry.pw_gecos : ""};
  }
}

std::optional<TPasswdEntry> ByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return LookUpPasswd([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

std::optional<TPasswdEntry> ByUid(uid_t uid) {
  return LookUpPasswd([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::optional<gid_t> GroupId(const char* name) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int result = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // Same doubling as for passwd entries, but up to 4 MiB.
    if (result == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr) return std::nullopt;
    return entry.gr_gid;
  }
}

bool IsAdministratorAccount(const TPasswdEntry& account) {
  // uid 0 is an administrator without any group lookup.
  if (account.Uid == 0) return true;
  // The primary group and every supplementary group the account belongs to.
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    // getgrouplist returns -1 when the array is too small and sets count to the number needed; the
    // array is grown to that and the call repeated.
    if (getgrouplist(account.Name.c_str(), account.Gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // A needed count no larger than the array, or above 65536, ends the loop with false instead of
    // retrying.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
  // A group that does not exist on the system is passed over.
  for (const char* name : kAdminGroups) {
    const auto gid = GroupId(name);
    if (gid && std::find(groups.begin(), groups.end(), *gid) != groups.end()) return true;
  }
  return false;
}

}  // namespace

bool TLinuxAccounts::IsAdministrator(std::string_view user) {
  const auto account = ByName(PlainUserName(user));
  return account && IsAdministratorAccount(*account);
}

bool TLinuxAccounts::IsUidAdministrator(uid_t uid) {
  if (uid == 0) return true;
  const auto account = ByUid(uid);
  return account && IsAdministratorAccount(*account);
}

bool TLinuxAccounts::IsProcessOwnerAdministrator(int pid) {
  if (pid <= 0) return false;
  // The owner of a process is the owner of its /proc entry (the real system's,
  // not the machine root's: it is this machine's process).
  struct stat info {};
  // A process that has already exited, so has no /proc entry, gives false.
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
  return IsUidAdministrator(info.st_uid);
}

bool TLinuxAccounts::IsCurrentProcessAdministrator() { return IsUidAdministrator(geteuid()); }

bool TLinuxAccounts::IsCurrentProcessPrivileged() { return geteuid() == 0; }

std::optional<std::string> TLinuxAccounts::AccountId(std::string_view user) {
  const auto account = ByName(PlainUserName(user));
  if (!account) return std::nullopt;
  return std::to_string(account->Uid);
}

// NSS gives no domain for an account (a directory user of sssd or winbind looks
// like a local one), so every account belongs to this computer's name, as local
// accounts do on the system this stands in for.
std::string TLinuxAccounts::AccountDomain(std::string_view) { return ShortHostNameUpper(); }

// The GECOS field is "full name,room,work phone,home phone,other".
std::string TLinuxAccounts::FullName(std::string_view user) {
  const auto account = ByName(PlainUserName(user));
  if (!account) return {};
  // With no comma the whole GECOS field is the name; an empty field gives an empty name.
  return account->Gecos.substr(0, account->Gecos.find(','));
}

}  // namespace kestrum::platform

namespace kestrum::platform {

bool TLinuxAccounts::EnsureSystemAccount(const std::string& name, std::string& error) {
  // A leading '-' would be read as an option of useradd; names with a blank, colon, slash or
  // newline are refused too.
  if (name.empty() || name.front() == '-' || name.find_first_of(" :/\n") != std::string::npos) {
    error = "\"" + name + "\" is no account name";
    return false;
  }
  // An existing account is success without running anything.
  if (::getpwnam(name.c_str()) != nullptr) return true;
  if (const char* root = std::getenv("KESTRUM_ROOT"); root != nullptr && *root != '\0' && std::string(root) != "/") {
    error = "the system's accounts are not changed for the machine root " + std::string(root);
    return false;
  }
  // The account gets its own group, no home folder and a shell that refuses logins.
  std::vector<std::string> texts{"/usr/sbin/useradd", "--system",          "--user-group", "--no-create-home",
                                 "--home-dir",        "/nonexistent",      "--shell",      "/usr/sbin/nologin",
                                 "--comment",         "Kestrum Guard lock screen", name};
  std::vector<char*> arguments;
  for (auto& text : texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);
  pid_t pid = -1;
  char* const noEnvironment[] = {nullptr};
  // posix_spawn runs the absolute path with no PATH search and an empty environment.
  if (::posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), noEnvironment) != 0) {
    error = "cannot run useradd";
    return false;
  }
  int status = 0;
  // The wait is repeated while a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success needs a normal exit with status 0 and the account now being found by getpwnam.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::getpwnam(name.c_str()) == nullptr) {
    error = "useradd could not make the account " + name;
    return false;
  }
  return true;
}

}  // namespace kestrum::platform
