// StationNotice, the messenger: `stationnotice <service port> <message id>`,
// started by the station service in a user's session with the secret of this
// launch and the answer's key on descriptor 3. It fetches its message once from
// the service's local link and shows title and text until the user dismisses
// the window.
//
// Exit codes: 0 the message was shown and dismissed; 2 a command line that is
// not a port and an id; 3 nothing handed over on descriptor 3; 4 no message (no
// answer, or none for this id and secret); 5 no display to show it on.
#include <cstdio>
#include <string>

#include <QApplication>

#include "common/utils.h"
#include "notice/notice_fetch.h"
#include "notice/notice_window.h"
#include "notice/session_display.h"
#include "platform/secret_input.h"

namespace {

enum TExitCode {
  kExitShown = 0,
  kExitUsage = 2,
  kExitNoHandOver = 3,
  kExitNoMessage = 4,
  kExitNoDisplay = 5,
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum;
  // First of all: any file opened before would take descriptor 3.
  std::string handOverError;
  const auto handOverBytes =
      platform::ReadSecretFromDescriptor(noticelink::kHandOverDescriptor, noticelink::kHandOverSize, handOverError);
  const auto handOver = handOverBytes ? noticelink::ReadHandOver(*handOverBytes) : std::nullopt;
  const auto port = argc == 3 ? TryStrToInt(argv[1]) : std::nullopt;
  const auto id = argc == 3 ? TryStrToInt(argv[2]) : std::nullopt;
  if (!port || *port <= 0 || *port > 65535 || !id || *id < 0) {
    std::fprintf(stderr, "usage: stationnotice <service port> <message id>; it is started by the station service\n");
    return kExitUsage;
  }
  if (!handOver) {
    std::fprintf(stderr,
                 "stationnotice: nothing handed over on descriptor %d (%s); it is started by the station service\n",
                 noticelink::kHandOverDescriptor, handOverError.c_str());
    return kExitNoHandOver;
  }
  if (!HasDisplay()) {
    std::fprintf(stderr, "stationnotice: no display to show message %d on\n", *id);
    return kExitNoDisplay;
  }
  // The display first: a message is handed out once, so it is fetched only
  // when it can be shown.
  QApplication application(argc, argv);

  TNoticeFetch fetch;
  fetch.ServicePort = *port;
  fetch.MessageId = std::to_string(*id);
  fetch.Password = handOver->Password;
  fetch.Key = handOver->Key;
  std::string error;
  const auto notice = FetchNotice(fetch, error);
  if (!notice) {
    std::fprintf(stderr, "stationnotice: message %d: %s\n", *id, error.c_str());
    return kExitNoMessage;
  }
  const auto window = MakeNoticeWindow(*notice);
  window->exec();
  return kExitShown;
}
