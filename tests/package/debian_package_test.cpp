// The Debian package as an administrator gets it: built once by
// scripts/package.sh (the ctest fixture debian_package_build), then read with
// dpkg-deb, unpacked into throwaway roots (dpkg -x), its programs run there, its
// unit checked with systemd-analyze, its maintainer scripts run against the
// root (DPKG_ROOT), and dpkg itself installing and purging it there (--root).
// Nothing here touches the machine's own services or accounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/read_text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::TempRoot;

const std::string kPrograms = KESTRUM_PROGRAM_FOLDER;  // "/usr/lib/kestrum-guard"

std::string ThePackage() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(std::string(KESTRUM_BINARY_DIR) + "/package", ec)) {
    if (entry.path().extension() == ".deb") found.push_back(entry.path().string());
  }
  return found.size() == 1 ? found.front() : std::string();
}

bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// {exit code, output} of a command given as an argument vector.
std::pair<int, std::string> RunTool(const TempRoot& AScratch, const std::string& AProgram,
                                const std::vector<std::string>& AArguments,
                                const std::map<std::string, std::string>& AEnvironment = {}) {
  static int counter = 0;
  return ChildProcess::Run(AProgram, AArguments, AEnvironment, AScratch / ("run" + std::to_string(++counter) + ".out"),
                           std::chrono::seconds(240));
}

struct TEntry {
  std::string Mode;   // "-rwxr-xr-x"
  std::string Owner;  // "root/root"
  std::string Link;   // a symbolic link's target
};

// dpkg-deb -c: "mode owner size date time ./path [-> target]".
std::map<std::string, TEntry> Contents(const TempRoot& AScratch, const std::string& APackage) {
  const auto [code, text] = RunTool(AScratch, "/usr/bin/dpkg-deb", {"-c", APackage});
  EXPECT_EQ(code, 0) << text;
  std::map<std::string, TEntry> entries;
  std::istringstream lines(text);
  std::string line;
  const std::regex pattern(R"(^(\S+)\s+(\S+)\s+\d+\s+\S+\s+\S+\s+\.(/\S*?)/?(?: -> (\S+))?$)");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) {
      ADD_FAILURE() << "not understood: " << line;
      continue;
    }
    entries[match[3]] = TEntry{match[1], match[2], match[4]};
  }
  return entries;
}

class DebianPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    FPackage = ThePackage();
    ASSERT_FALSE(FPackage.empty()) << "no single package in " << KESTRUM_BINARY_DIR
                                   << "/package: run scripts/package.sh (the fixture debian_package_build)";
  }

  // The package unpacked into the scratch root.
  std::string Unpacked() {
    const std::string root = FScratch / "root";
    fs::create_directories(root);
    const auto [code, text] = RunTool(FScratch, "/usr/bin/dpkg", {"-x", FPackage, root});
    EXPECT_EQ(code, 0) << text;
    return root;
  }

  TempRoot FScratch;
  std::string FPackage;
};

TEST_F(DebianPackage, HoldsEveryProgramInItsFolderWithSafeModes) {
  const auto entries = Contents(FScratch, FPackage);
  struct Expected {
    std::string Path;
    std::string Mode;
  };
  const Expected expected[] = {
      {kPrograms + "/stationkeeper", "-rwxr-xr-x"},
      {kPrograms + "/stationdesk", "-rwxr-xr-x"},
      {kPrograms + "/stationnotice", "-rwxr-xr-x"},
      {kPrograms + "/slnotifier", "-rwxr-xr-x"},
      {kPrograms + "/stationshot", "-rwxr-xr-x"},
      {kPrograms + "/kestrum-restart", "-rwxr-xr-x"},
      {kPrograms + "/kestrum-install", "-rwxr-xr-x"},
      {kPrograms + "/kestrum-manager", "-rwxr-xr-x"},
      {kPrograms + "/logo.png", "-rw-r--r--"},
      {kPrograms, "drwxr-xr-x"},
      {"/usr/sbin/stationkeeper", "lrwxrwxrwx"},
      {"/usr/sbin/kestrum-manager", "lrwxrwxrwx"},
      {"/usr/share/polkit-1/actions/com.kestrum.guard.manager.policy", "-rw-r--r--"},
      {"/usr/share/applications/kestrum-manager.desktop", "-rw-r--r--"},
      {"/usr/share/man/man8/stationkeeper.8.gz", "-rw-r--r--"},
      {"/usr/share/man/man8/kestrum-manager.8.gz", "-rw-r--r--"},
      {"/usr/share/doc/kestrum-guard/copyright", "-rw-r--r--"},
      {"/usr/share/doc/kestrum-guard/changelog.gz", "-rw-r--r--"},
      {"/usr/share/doc/kestrum-guard/admin-guide.md", "-rw-r--r--"},
      {"/usr/share/kestrum-guard/authorize.conf", "-rw-r--r--"},
  };
  for (const auto& [path, mode] : expected) {
    const auto it = entries.find(path);
    if (it == entries.end()) {
      ADD_FAILURE() << "missing: " << path;
      continue;
    }
    EXPECT_EQ(it->second.Mode, mode) << path;
  }
  EXPECT_EQ(entries.at("/usr/sbin/stationkeeper").Link, "../lib/kestrum-guard/stationkeeper");
  EXPECT_EQ(entries.at("/usr/sbin/kestrum-manager").Link, "../lib/kestrum-guard/kestrum-manager");

  std::set<std::string> inProgramFolder;
  for (const auto& [path, entry] : entries) {
    SCOPED_TRACE(path);
    EXPECT_EQ(entry.Owner, "root/root");
    // Nobody but root writes a file of the package (a link's own mode means nothing).
    if (entry.Mode[0] != 'l') {
      EXPECT_EQ(entry.Mode[8], '-') << entry.Mode;
    }
    EXPECT_EQ(entry.Mode.find_first_of("sStT"), std::string::npos) << "setuid, setgid or sticky: " << entry.Mode;
    // The system's own program folders would put a program beyond application control.
    EXPECT_FALSE(path.starts_with("/usr/bin/") || path.starts_with("/bin/") || path.starts_with("/usr/local/"));
    if (path.starts_with(kPrograms + "/")) inProgramFolder.insert(path.substr(kPrograms.size() + 1));
  }
  // The program folder holds the project's programs only: the plug-in stays out,
  // its presence there is the administrator's switch for custom logon.
  EXPECT_EQ(inProgramFolder, (std::set<std::string>{"kestrum-install", "kestrum-manager", "kestrum-restart", "logo.png",
                                                    "slnotifier", "stationdesk", "stationkeeper", "stationnotice",
                                                    "stationshot"}));
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.first.find("/kestrum-guard/plugins/libauthorize.so") != std::string::npos;
  }));
}

TEST_F(DebianPackage, NamesItsDependenciesAndMaintainerScripts) {
  const auto [code, control] = RunTool(FScratch, "/usr/bin/dpkg-deb", {"-f", FPackage});
  ASSERT_EQ(code, 0) << control;
  EXPECT_NE(control.find("Package: kestrum-guard\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Section: admin\n"), std::string::npos) << control;
  // dpkg-shlibdeps found the libraries the programs link.
  for (const char* library : {"libc6", "libssl3", "libqt6widgets6", "libsystemd0", "adduser"}) {
    EXPECT_NE(control.find(library), std::string::npos) << library << " not in\n" << control;
  }
  const std::string scripts = FScratch / "control";
  const auto [extracted, text] = RunTool(FScratch, "/usr/bin/dpkg-deb", {"-e", FPackage, scripts});
  ASSERT_EQ(extracted, 0) << text;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    struct stat info {};
    ASSERT_EQ(stat((scripts + "/" + script).c_str(), &info), 0) << script;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << script;
  }
}

TEST_F(DebianPackage, LintianFindsNoErrors) {
  if (!HaveTool("lintian")) GTEST_SKIP() << "lintian is missing (scripts/install-deps.sh installs it)";
  const auto [code, text] = RunTool(FScratch, "/usr/bin/lintian", {"--no-tag-display-limit", FPackage});
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> errors;
  while (std::getline(lines, line)) {
    if (line.starts_with("E: ")) errors.push_back(line);
  }
  EXPECT_TRUE(errors.empty()) << text;
}

// The installed programs answer --help without starting anything; the manual
// pages name every switch the help names.
TEST_F(DebianPackage, InstalledProgramsAnswerHelpAsTheirManualPagesSay) {
  const std::string root = Unpacked();
  struct Program {
    std::string Name;
    std::string Usage;
  };
  for (const Program& program : {Program{"stationkeeper", "Usage: stationkeeper"},
                                 Program{"kestrum-manager", "Usage: kestrum-manager"}}) {
    SCOPED_TRACE(program.Name);
    // Through the shell's link, as an administrator types it.
    const auto [code, help] = RunTool(FScratch, root + "/usr/sbin/" + program.Name, {"--help"},
                                  {{"KESTRUM_ROOT", root}, {"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_EQ(code, 0) << help;
    EXPECT_TRUE(help.starts_with(program.Usage)) << help;

    const auto [unpacked, page] =
        RunTool(FScratch, "/bin/gzip", {"-dc", root + "/usr/share/man/man8/" + program.Name + ".8.gz"});
    ASSERT_EQ(unpacked, 0);
    std::smatch match;
    const std::regex switchLine(R"(^  -(\w+) )");
    std::istringstream lines(help);
    std::string line;
    int switches = 0;
    while (std::getline(lines, line)) {
      if (!std::regex_search(line, match, switchLine)) continue;
      ++switches;
      EXPECT_NE(page.find(".B \\-" + match[1].str() + "\n"), std::string::npos) << match[1] << " not in the page";
    }
    EXPECT_GE(switches, 5);
  }
}

// The unit that the installed service writes for itself, and the administrators'
// entry, both naming the installed programs.
TEST_F(DebianPackage, TheInstalledServiceWritesAUnitSystemdAccepts) {
  const std::string root = Unpacked();
  const auto [code, output] =
      RunTool(FScratch, root + kPrograms + "/stationkeeper", {"-INSTALL"}, {{"KESTRUM_ROOT", root}});
  EXPECT_EQ(code, 0) << output;
  const std::string unit = root + "/etc/systemd/system/KestrumStationKeeper.service";
  ASSERT_TRUE(fs::exists(unit)) << output;
  EXPECT_TRUE(fs::is_symlink(root + "/etc/systemd/system/multi-user.target.wants/KestrumStationKeeper.service"));
  std::ifstream in(unit);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ExecStart=\"" + root + kPrograms + "/stationkeeper\"\n"), std::string::npos) << text;

  if (HaveTool("systemd-analyze")) {
    // Not under systemd (no PID 1 of its own here): the offline check of the file.
    const auto [verified, messages] = RunTool(FScratch, "/usr/bin/systemd-analyze", {"verify", unit});
    EXPECT_EQ(verified, 0) << messages;
    EXPECT_EQ(messages.find(unit + ":"), std::string::npos) << messages;
  }

  const std::string policy = root + "/usr/share/polkit-1/actions/com.kestrum.guard.manager.policy";
  std::ifstream policyFile(policy);
  const std::string policyText((std::istreambuf_iterator<char>(policyFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(policyText.find(">" + kPrograms + "/kestrum-manager</annotate>"), std::string::npos) << policyText;
  constexpr const char* kDtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  if (fs::exists(kDtd) && HaveTool("xmllint")) {
    const auto [valid, messages] = RunTool(FScratch, "/usr/bin/xmllint", {"--noout", "--nonet", "--dtdvalid", kDtd, policy});
    EXPECT_EQ(valid, 0) << messages;
  }
  std::ifstream entry(root + "/usr/share/applications/kestrum-manager.desktop");
  const std::string entryText((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  EXPECT_NE(entryText.find("Exec=pkexec " + kPrograms + "/kestrum-manager"), std::string::npos) << entryText;
}

using testing::ReadText;

// Every regular file and link below the folder.
std::vector<std::string> FilesBelow(const std::string& AFolder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(AFolder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path().string());
  }
  return files;
}

// The maintainer scripts' whole life against a throwaway root, as dpkg --root
// runs them (DPKG_ROOT): install, the station's own files, an upgrade, removal
// and purge, after which no file is left.
TEST_F(DebianPackage, MaintainerScriptsInstallKeepOnUpgradeAndPurgeEverything) {
  if (geteuid() != 0) GTEST_SKIP() << "the scripts give files to root";
  const std::string root = Unpacked();
  const std::string scripts = FScratch / "control";
  ASSERT_EQ(RunTool(FScratch, "/usr/bin/dpkg-deb", {"-e", FPackage, scripts}).first, 0);
  const std::map<std::string, std::string> dpkg{{"DPKG_ROOT", root}};
  const auto script = [&](const std::string& AName, const std::vector<std::string>& AArguments) {
    const auto [code, output] = RunTool(FScratch, scripts + "/" + AName, AArguments, dpkg);
    EXPECT_EQ(code, 0) << AName << " " << (AArguments.empty() ? "" : AArguments.front()) << ": " << output;
  };
  const std::string unit = root + "/etc/systemd/system/KestrumStationKeeper.service";
  const std::string conf = root + "/etc/kestrum/authorize.conf";
  const std::string data = root + "/var/lib/Kestrum Inc/Kestrum Guard";

  script("postinst", {"configure", ""});
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_NE(ReadText(unit).find("ExecStart=\"" + root + kPrograms + "/stationkeeper\""), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(conf.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(conf), ReadText(root + "/usr/share/kestrum-guard/authorize.conf"));

  // What the station and its administrator make while it runs.
  const std::map<std::string, std::string> kept{
      {data + "/guard.ini", "encrypted settings"},
      {data + "/Logs/ks.log", "a log line\n"},
      {root + "/etc/kestrum-guard/registry.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n"},
      {conf, "ShowLoginFormImmediate = true\n"},
      {unit, ReadText(unit)},
  };
  for (const auto& [path, text] : kept) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  fs::create_directories(root + "/run/kestrum-guard/desk/2");
  std::ofstream(root + kPrograms + "/libauthorize.so") << "the administrator's plug-in";

  // An upgrade (the new package's scripts, the old version named).
  script("prerm", {"upgrade", "1.0.0.2"});
  script("postrm", {"upgrade", "1.0.0.2"});
  script("postinst", {"configure", "1.0.0.0"});
  for (const auto& [path, text] : kept) EXPECT_EQ(ReadText(path), text) << path << " changed by an upgrade";

  // Removal: the unit goes, the station's files stay until the purge.
  script("prerm", {"remove"});
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(root + "/etc/systemd/system/multi-user.target.wants/KestrumStationKeeper.service"));
  // dpkg removes the package's own files and empty folders.
  const auto entries = Contents(FScratch, FPackage);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::error_code ec;
    if (it->second.Mode[0] != 'd') fs::remove(root + it->first, ec);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::error_code ec;
    if (it->first != "/" && it->second.Mode[0] == 'd' && fs::is_empty(root + it->first, ec)) {
      fs::remove(root + it->first, ec);
    }
  }
  script("postrm", {"remove"});
  EXPECT_TRUE(fs::exists(data + "/guard.ini"));
  EXPECT_TRUE(fs::exists(conf));

  script("postrm", {"purge"});
  const auto left = FilesBelow(root);
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
  for (const char* folder : {"/var/lib/Kestrum Inc", "/etc/kestrum-guard", "/etc/kestrum", "/run/kestrum-guard"}) {
    EXPECT_FALSE(fs::exists(root + folder)) << folder;
  }
}

// dpkg itself into a throwaway root (--root, the scripts run outside a chroot
// with DPKG_ROOT; the libraries are the machine's, so dependencies are not
// looked for there): install, reinstall over the station's files, purge.
TEST_F(DebianPackage, DpkgInstallsIntoAThrowawayRootAndItsPurgeLeavesNoFile) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg gives the files to root";
  const std::string root = FScratch / "dpkg-root";
  for (const char* folder : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"}) {
    fs::create_directories(root + folder);
  }
  std::ofstream(root + "/var/lib/dpkg/status").flush();
  std::ofstream(root + "/var/lib/dpkg/available").flush();
  const auto dpkg = [&](const std::vector<std::string>& AArguments) {
    std::vector<std::string> arguments{"--root=" + root, "--force-script-chrootless", "--force-depends",
                                       "--log=/dev/null"};
    arguments.insert(arguments.end(), AArguments.begin(), AArguments.end());
    const auto [code, output] = RunTool(FScratch, "/usr/bin/dpkg", arguments);
    EXPECT_EQ(code, 0) << output;
  };
  const std::string settings = root + "/var/lib/Kestrum Inc/Kestrum Guard/guard.ini";

  dpkg({"-i", FPackage});
  EXPECT_TRUE(fs::exists(root + kPrograms + "/stationkeeper"));
  EXPECT_TRUE(fs::exists(root + "/etc/systemd/system/KestrumStationKeeper.service"));
  EXPECT_TRUE(fs::exists(root + "/etc/kestrum/authorize.conf"));
  fs::create_directories(fs::path(settings).parent_path());
  std::ofstream(settings) << "encrypted settings";

  dpkg({"-i", FPackage});  // the same version again: the upgrade path
  EXPECT_EQ(ReadText(settings), "encrypted settings");

  dpkg({"--purge", "kestrum-guard"});
  std::vector<std::string> left;
  for (const auto& file : FilesBelow(root)) {
    if (!file.starts_with(root + "/var/lib/dpkg/")) left.push_back(file);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace kestrum
