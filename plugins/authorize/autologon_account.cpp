/*
 * Sets up, and takes away again, an automatic display-manager login for the account named in
 * Autologon.ini. RegisterAutologonUser refuses uid 0 and members of sudo, wheel or admin. It
 * creates the account with useradd when the account database lacks it, then writes a drop-in file
 * whose first line is kDropInMarker. UnRegisterAutologonUser removes the drop-in only when that
 * marker is there. It deletes the account only when the account's comment field equals
 * kAccountComment, the comment given to accounts this code creates. TAutologonPaths::ForRoot puts
 * every file under one root, and Tool passes that root to the account tools as --prefix.
 */
#include "plugins/authorize/autologon_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "plugins/authorize/authorize_config.h"
#include "plugins/authorize/process_run.h"
#include "plugins/authorize/trusted_file.h"

namespace kestrum::authorize {

namespace {

constexpr std::size_t kMaxIniSize = 64 * 1024;
constexpr auto kToolLimit = std::chrono::seconds(60);

std::string ReadPlain(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives empty text, so the lookups below simply find no entry.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& ALine, char ASeparator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(ALine);
  while (std::getline(stream, part, ASeparator)) parts.push_back(part);
  // getline drops the empty field after a trailing separator, so "a:b:" gives the three fields
  // "a", "b" and "".
  if (!ALine.empty() && ALine.back() == ASeparator) parts.emplace_back();
  return parts;
}

// The fields of the account's line in the account database; nullopt when it has none.
std::optional<std::vector<std::string>> AccountEntry(const TAutologonPaths& APaths, const std::string& AUser) {
  std::istringstream lines(ReadPlain(APaths.Passwd));
  for (std::string line; std::getline(lines, line);) {
    auto fields = Split(line, ':');
    // Lines with fewer than seven fields are skipped. Callers rely on this when they read field 2
    // (the uid) and field 4 (the comment).
    if (fields.size() >= 7 && fields[0] == AUser) return fields;
  }
  return std::nullopt;
}

bool InAdministratorGroup(const TAutologonPaths& APaths, const std::string& AUser) {
  std::istringstream lines(ReadPlain(APaths.Group));
  for (std::string line; std::getline(lines, line);) {
    const auto fields = Split(line, ':');
    if (fields.size() < 4 || (fields[0] != "sudo" && fields[0] != "wheel" && fields[0] != "admin")) continue;
    for (const auto& member : Split(fields[3], ',')) {
      if (member == AUser) return true;
    }
  }
  return false;
}

std::vector<std::string> Tool(const TAutologonPaths& APaths, const std::string& AProgram) {
  std::vector<std::string> args{AProgram};
  // An empty Root stands for the running system, and the tools then get no --prefix.
  if (!APaths.Root.empty()) {
    args.push_back("--prefix");
    args.push_back(APaths.Root);
  }
  return args;
}

bool MakeFolders(const std::string& APath) {
  // Only the parent folders are made, never the last component. For
  // "/etc/lightdm/lightdm.conf.d/x.conf" these are /etc, /etc/lightdm and
  // /etc/lightdm/lightdm.conf.d, and starting at 1 skips the empty name before the leading '/'.
  for (std::size_t at = 1; (at = APath.find('/', at)) != std::string::npos; ++at) {
    const std::string folder = APath.substr(0, at);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Through a temporary file and a rename, readable by everyone (the display
// manager reads it), written by root only.
bool WriteDropIn(const std::string& APath, const std::string& AText) {
  if (!MakeFolders(APath)) return false;
  const std::string temporary = APath + ".kestrum-tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << AText;
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  // The mode is set before the rename, so the file appears at its path already readable by
  // everyone.
  if (chmod(temporary.c_str(), 0644) != 0 || std::rename(temporary.c_str(), APath.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool IsOurDropIn(const std::string& APath) {
  std::ifstream in(APath);
  std::string first;
  // Only a file whose first line is the marker counts, so a drop-in that another tool wrote at
  // this path is left in place.
  return in && std::getline(in, first) && first == kDropInMarker;
}

std::optional<std::string> DropInUser(const std::string& APath) {
  std::ifstream in(APath);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test.
    if (line.rfind("autologin-user=", 0) == 0) return line.substr(std::strlen("autologin-user="));
  }
  return std::nullopt;
}

std::optional<std::string> IniUser(const TAutologonPaths& APaths, bool AQuiet) {
  const auto ini = ReadTrustedFile(APaths.Ini, kMaxIniSize, AQuiet);
  if (!ini) return std::nullopt;
  const auto user = ParseAutologonUser(*ini);
  // This warning is written even in quiet mode, once the ini has been read.
  if (!user) Warn("\"" + APaths.Ini + "\" names no usable account ([Autologon] UserName=)");
  return user;
}

}  // namespace

TAutologonPaths TAutologonPaths::ForRoot(const std::string& ARoot) {
  TAutologonPaths p;
  p.Root = ARoot;
  p.Ini = ARoot + "/var/lib/Kestrum Inc/Kestrum Guard/Autologon.ini";
  p.Passwd = ARoot + "/etc/passwd";
  p.Group = ARoot + "/etc/group";
  p.DropIn = ARoot + "/etc/lightdm/lightdm.conf.d/50-kestrum-autologin.conf";
  p.UserAdd = "/usr/sbin/useradd";
  p.UserDel = "/usr/sbin/userdel";
  return p;
}

bool RegisterAutologonUser(const TAutologonPaths& APaths) {
  const auto user = IniUser(APaths, false);
  if (!user) return false;
  if (const auto entry = AccountEntry(APaths, *user)) {
    // An account with the machine's keys is never signed on by itself.
    if ((*entry)[2] == "0" || InAdministratorGroup(APaths, *user)) {
      Warn("account \"" + *user + "\" is root or an administrator: no autologin is set up for it");
      return false;
    }
  } else {
    auto args = Tool(APaths, APaths.UserAdd);
    // The comment kAccountComment is what later lets UnRegisterAutologonUser tell this account
    // from one created by hand.
    for (const char* arg : {"--user-group", "--create-home", "--shell", "/bin/bash", "--comment"}) args.push_back(arg);
    args.push_back(kAccountComment);
    args.push_back(*user);
    // The result counts only when the account database shows the entry afterwards, whatever the
    // tool answered.
    if (RunAndWait(args, kToolLimit) != 0 || !AccountEntry(APaths, *user)) {
      Warn("account \"" + *user + "\" could not be created");
      return false;
    }
  }
  // The timeout of 0 makes the display manager sign in at once.
  const std::string dropIn = std::string(kDropInMarker) + "\n[Seat:*]\nautologin-user=" + *user +
                             "\nautologin-user-timeout=0\n";
  if (!WriteDropIn(APaths.DropIn, dropIn)) {
    Warn("\"" + APaths.DropIn + "\" could not be written");
    return false;
  }
  return true;
}

bool UnRegisterAutologonUser(const TAutologonPaths& APaths) {
  std::optional<std::string> user = IniUser(APaths, true);
  const bool ourDropIn = IsOurDropIn(APaths.DropIn);
  // When the ini no longer names a usable account, the user named in the marked drop-in is used
  // instead.
  if (!user && ourDropIn) user = DropInUser(APaths.DropIn);
  bool clean = true;
  // A failed removal marks the result unclean, but the account is still handled.
  if (ourDropIn && std::remove(APaths.DropIn.c_str()) != 0) clean = false;
  if (!user) return clean;
  const auto entry = AccountEntry(APaths, *user);
  // An account without the marker comment was not created here and is kept.
  if (!entry || (*entry)[4] != kAccountComment) return clean;
  auto args = Tool(APaths, APaths.UserDel);
  args.push_back("--remove");
  args.push_back(*user);
  // userdel answers 12 when only the home folder could not be removed.
  const auto code = RunAndWait(args, kToolLimit);
  // Success is judged by the entry having left the account database, not by the exit code.
  if (AccountEntry(APaths, *user)) {
    Warn("account \"" + *user + "\" could not be removed" + (code ? " (userdel " + std::to_string(*code) + ")" : ""));
    return false;
  }
  return clean;
}

}  // namespace kestrum::authorize
