// The countdown notifier of a session limit: `slnotifier <seconds left>`,
// started by the station service in a user's session with the reading end of a
// pipe the service holds on descriptor 4. It shows the time left counting down
// until the service closes that pipe (the limit was stopped or has ended, or
// the service ended) or the user closes the window.
//
// Exit codes: 0 closed; 2 a command line that is not a number of seconds; 3 no
// pipe of the service on descriptor 4; 5 no display to show it on.
#include <cstdio>

#include <QApplication>

#include "common/utils.h"
#include "notice/countdown_window.h"
#include "notice/session_display.h"
#include "platform/hang_up_pipe.h"

namespace {

enum TExitCode {
  kExitClosed = 0,
  kExitUsage = 2,
  kExitNoPipe = 3,
  kExitNoDisplay = 5,
};

constexpr int kHeldDescriptor = 4;

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum;
  const auto seconds = argc == 2 ? TryStrToInt(argv[1]) : std::nullopt;
  if (!seconds || *seconds < 0) {
    std::fprintf(stderr, "usage: slnotifier <seconds left>; it is started by the station service\n");
    return kExitUsage;
  }
  if (platform::HeldPipeState(kHeldDescriptor) == platform::THeldPipe::Missing) {
    std::fprintf(stderr, "slnotifier: no pipe of the service on descriptor %d; it is started by the station service\n",
                 kHeldDescriptor);
    return kExitNoPipe;
  }
  if (!HasDisplay()) {
    std::fprintf(stderr, "slnotifier: no display to show the time left on\n");
    return kExitNoDisplay;
  }
  QApplication application(argc, argv);
  TCountdownWindow window(*seconds, kHeldDescriptor);
  window.show();
  application.exec();
  return kExitClosed;
}
