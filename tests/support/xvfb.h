#pragma once
// A virtual X display of the test's own (Xvfb chooses a free display number),
// with what the lock-screen tests ask of it: commands run on it and the probe,
// a second X client that tries to grab keyboard and pointer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrum::testing {

class TXvfb {
 public:
  // AAuthorityFolder not empty: the server is started with "-auth" on a file of
  // that folder (as a display manager starts it) and admits only clients with
  // its cookie; Run() uses a client copy. AArguments go to the server after the
  // usual ones ("-extension", "XTEST" turns synthetic input off).
  explicit TXvfb(const std::string& AAuthorityFolder = {}, std::vector<std::string> AArguments = {});
  // Xorg instead of Xvfb (root only), as a display manager starts it: on a
  // virtual terminal of its own, with the video driver of its configuration
  // file (the dummy one where the machine has no screen), and an authority in
  // AAuthorityFolder. Display() stays empty when it cannot start; its log says why.
  struct TXorg {
    std::string ConfigFile;
    int Terminal = 0;
    std::string LogFile;
  };
  TXvfb(const TXorg& AXorg, const std::string& AAuthorityFolder);
  ~TXvfb();
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  // ":N", empty when Xvfb did not start.
  const std::string& Display() const { return FDisplay; }
  // A shell command run with DISPLAY set to this display; its output (stdout and stderr).
  std::string Run(const std::string& ACommand) const;
  // The probe's report, "keyboard=<status> pointer=<status>".
  std::string Probe(const std::string& AProbeProgram) const;
  bool ProbeSays(const std::string& AProbeProgram, const std::string& AExpected,
                 std::chrono::milliseconds ATimeout) const;
  // The id of the visible window with that name, empty when none.
  std::string WindowNamed(const std::string& AName) const;
  // How many pixels of the whole screen have that colour now; -1 when the
  // screen could not be read.
  int PixelsOf(std::uint8_t ARed, std::uint8_t AGreen, std::uint8_t ABlue) const;

  static bool Available();

  pid_t Pid() const { return FPid; }
  // The server's "-auth" file; empty without one.
  const std::string& AuthorityFile() const { return FServerAuthority; }
  // Writes a client authority for this display, owned by that user (0600).
  void WriteClientAuthority(const std::string& AFile, uid_t AUid, gid_t AGid) const;

 private:
  void Begin(const std::string& AAuthorityFolder);
  void Start();
  pid_t FPid = -1;
  std::string FDisplay;
  std::string FCookie;
  std::string FServerAuthority;
  std::string FClientAuthority;
  std::vector<std::string> FArguments;
  std::optional<TXorg> FXorg;
};

// What the probe reports while another client holds, and while nobody holds, input.
inline constexpr const char* kInputHeld = "keyboard=AlreadyGrabbed pointer=AlreadyGrabbed";
inline constexpr const char* kInputFree = "keyboard=Success pointer=Success";

}  // namespace kestrum::testing
