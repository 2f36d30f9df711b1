/*
 * Starts an Xvfb or Xorg server as a child process, learns the display number it chose through a
 * pipe that the child sees as descriptor 5, and stops it with SIGTERM on destruction. With an
 * authority folder, a random 16-byte cookie goes into a server file before the start, and into a
 * client file for the display once the number is known. Run, Probe, WindowNamed and PixelsOf reach
 * the display through DISPLAY and that client file. Begin calls Start up to five times while no
 * display has been reported.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/x_server.h"
#include "platform/screen_grab.h"
#include "tests/support/child_process.h"

namespace kestrum::testing {

TXvfb::TXvfb(const TXorg& AXorg, const std::string& AAuthorityFolder) : FXorg(AXorg) {
  // Only its own configuration file: none of the machine's.
  std::filesystem::create_directories(AAuthorityFolder + "/xorg.conf.d");
  FArguments = {"vt" + std::to_string(AXorg.Terminal), "-config", AXorg.ConfigFile, "-configdir",
                AAuthorityFolder + "/xorg.conf.d", "-logfile", AXorg.LogFile, "-keeptty", "-noreset"};
  Begin(AAuthorityFolder);
}

TXvfb::TXvfb(const std::string& AAuthorityFolder, std::vector<std::string> AArguments)
    : FArguments(std::move(AArguments)) {
  Begin(AAuthorityFolder);
}

void TXvfb::Begin(const std::string& AAuthorityFolder) {
  if (!AAuthorityFolder.empty()) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    // The same 16 bytes from /dev/urandom serve as the cookie in both the server file and the
    // client file.
    FCookie.resize(16);
    random.read(FCookie.data(), static_cast<std::streamsize>(FCookie.size()));
    // The server takes every cookie of its file, whatever display it names.
    FServerAuthority = AAuthorityFolder + "/server.auth";
    platform::WriteDisplayAuthority(FServerAuthority, 0, FCookie, geteuid(), getegid());
  }
  // Two servers starting at once may reach for the same display number; the
  // loser ends without reporting one and is started again.
  for (int attempt = 0; attempt < 5 && FDisplay.empty(); ++attempt) Start();
  // The client file needs the display number, so it is written only once a start succeeded, and
  // only when a server file exists.
  if (!FServerAuthority.empty() && !FDisplay.empty()) {
    FClientAuthority = AAuthorityFolder + "/client.auth";
    WriteClientAuthority(FClientAuthority, geteuid(), getegid());
  }
}

void TXvfb::WriteClientAuthority(const std::string& AFile, uid_t AUid, gid_t AGid) const {
  // FDisplay has the form ":N"; substr(1) drops the colon, so ":7" gives display 7.
  platform::WriteDisplayAuthority(AFile, std::stoi(FDisplay.substr(1)), FCookie, AUid, AGid);
}

void TXvfb::Start() {
  // Made before the fork: the child only calls what is safe there.
  std::vector<std::string> arguments = {FXorg ? "Xorg" : "Xvfb", "-displayfd", "5"};
  if (!FServerAuthority.empty()) arguments.insert(arguments.end(), {"-auth", FServerAuthority});
  arguments.insert(arguments.end(), {"-nolisten", "tcp"});
  // Only Xvfb gets a fixed 1024x768 screen at depth 24 with RANDR; Xorg takes its screen from its
  // configuration file. Caller arguments come after these defaults.
  if (!FXorg) arguments.insert(arguments.end(), {"-screen", "0", "1024x768x24", "+extension", "RANDR"});
  arguments.insert(arguments.end(), FArguments.begin(), FArguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int fds[2];
  // Both pipe ends are close-on-exec, so the server inherits only descriptor 5. If the pipe cannot
  // be made, Start returns with FDisplay still empty and Begin tries again.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  FPid = fork();
  if (FPid == 0) {
    // dup2 onto itself would keep close-on-exec: clear it instead.
    if (fds[1] == 5) {
      fcntl(5, F_SETFD, 0);
    } else {
      dup2(fds[1], 5);
    }
    execvp(argv[0], argv.data());
    // If exec fails the child exits without writing, and the parent reads end of file with no
    // number.
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or the read below would never see end of
  // file when the child writes nothing.
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) {
    FDisplay = ":" + number;
    return;
  }
  // No number was reported: the child is ended and reaped, FPid is reset, and the next attempt
  // waits 100 ms.
  kill(FPid, SIGTERM);
  waitpid(FPid, nullptr, 0);
  FPid = -1;
  usleep(100000);
}

TXvfb::~TXvfb() {
  // FPid stays positive only after a start that reported a display, because every failed attempt
  // resets it to -1.
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
}

// Only Xvfb is looked up on the PATH; Xorg is not checked here.
bool TXvfb::Available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

std::string TXvfb::Run(const std::string& ACommand) const {
  // ACommand goes to the shell unquoted, so it may contain pipes and redirections, as WindowNamed
  // uses. Stderr is merged into the captured output.
  std::string line = "DISPLAY=" + FDisplay + " " + ACommand + " 2>&1";
  if (!FClientAuthority.empty()) line = "XAUTHORITY='" + FClientAuthority + "' " + line;
  std::string output;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    pclose(pipe);
  }
  return output;
}

std::string TXvfb::Probe(const std::string& AProbeProgram) const { return Run(AProbeProgram); }

bool TXvfb::ProbeSays(const std::string& AProbeProgram, const std::string& AExpected,
                      std::chrono::milliseconds ATimeout) const {
  // The predicate runs the probe again on every check and succeeds as soon as AExpected appears
  // anywhere in its report.
  return WaitUntil([&] { return Probe(AProbeProgram).find(AExpected) != std::string::npos; }, ATimeout);
}

std::string TXvfb::WindowNamed(const std::string& AName) const {
  // Only the first match is kept; xdotool's errors go to /dev/null, so a failed search reads the
  // same as no window.
  std::string id = Run("xdotool search --onlyvisible --name '" + AName + "' 2>/dev/null | head -1");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

int TXvfb::PixelsOf(std::uint8_t ARed, std::uint8_t AGreen, std::uint8_t ABlue) const {
  // The grab reads the display of the environment, with this display's client authority.
  ::setenv("DISPLAY", FDisplay.c_str(), 1);
  if (!FClientAuthority.empty()) ::setenv("XAUTHORITY", FClientAuthority.c_str(), 1);
  std::string error;
  const auto picture = platform::TX11DesktopGrab().GrabDesktop(error);
  if (!picture) return -1;
  int count = 0;
  // Rgb is packed three bytes per pixel; the i + 2 bound stops before an incomplete trailing
  // triple.
  for (std::size_t i = 0; i + 2 < picture->Rgb.size(); i += 3) {
    if (picture->Rgb[i] == ARed && picture->Rgb[i + 1] == AGreen && picture->Rgb[i + 2] == ABlue) ++count;
  }
  return count;
}

}  // namespace kestrum::testing
