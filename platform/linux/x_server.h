#pragma once
// The X server of a session, found from what the student cannot set: the
// process that holds the display's listening socket (or, without a display
// name, the one that holds the session's virtual terminal), and the authority
// file that server itself was started with. From it, an authority of its own
// for the account the lock screen runs as.
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::platform {

struct TXServer {
  pid_t Pid = 0;
  uid_t Uid = 0;
  int Display = -1;       // the N of ":N"
  std::string AuthFile;   // its "-auth" argument; empty when it has none
};

// The display number of a local display name (":N" or ":N.S"); nothing for any
// other form (a remote host's display, a path).
std::optional<int> LocalDisplayNumber(const std::string& ADisplay);

// The listening X sockets of the machine from a /proc/net/unix text: socket
// inode → display number.
std::vector<std::pair<unsigned long, int>> ListeningXSockets(const std::string& AProcNetUnix);

// What the command line of an X server says: its "-auth" file and whether one
// of its arguments is "vtN" for that terminal.
struct TXServerArguments {
  std::string AuthFile;
  int Terminal = 0;  // 0: none named
};
TXServerArguments ReadXServerArguments(const std::vector<std::string>& AArguments);

// The X server of display ADisplay (>= 0), else the one that holds virtual
// terminal ATerminal (> 0). Nothing when none is found. AProcFolder: "/proc".
std::optional<TXServer> FindXServer(int ADisplay, int ATerminal, const std::string& AProcFolder = "/proc");

// The MIT-MAGIC-COOKIE-1 cookie of that display in the server's authority file
// (else the file's first: the server admits them all), read only when the file is a regular file (not a link) of root or of the
// server's own user. Nothing when it is not there; the reason in AError.
std::optional<std::string> ReadDisplayCookie(const TXServer& AServer, std::string& AError);
// The same choice among the entries of an authority file open for reading.
std::optional<std::string> FindDisplayCookie(std::FILE* AFile, int ADisplay);

// Writes an authority file holding the cookie for the display on any host,
// owned by that user and readable by it alone (replacing a file of that name).
// Raises PlatformError when it cannot be written.
void WriteDisplayAuthority(const std::string& AFile, int ADisplay, const std::string& ACookie, uid_t AUid,
                           gid_t AGid);

}  // namespace kestrum::platform
