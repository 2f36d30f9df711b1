#pragma once
// The service's two listeners as it runs them: where each listens and what one
// connection may take of it.
//
// The command port is the settings' listener port on the network (all local
// addresses, or the one the key-store value "ListenerAddress" names): the lab
// server's commands, bodies no larger than the largest server command; its
// socket is kept by the service manager while the service restarts. The
// local link is 127.0.0.1 on a port the system picks, handed to every
// StationDesk and messenger the service starts: whatever crowds the command
// port, the station's own programs still reach the service. The desk link is
// the Unix socket of StationDesk's account, where StationDesk's requests in an
// X11 session go: whatever crowds the local link, StationDesk still reaches
// the service.
#include <functional>
#include <optional>
#include <string>

#include "service/localserver/web_server.h"

namespace kestrum {

TWebServerContext CommandPortContext(TServerRequestHandler& AServerRequests, const std::string& ABindAddress);

TWebServerContext LocalLinkContext(TUIRequestHandler& AUIRequests,
                                   decltype(TWebServerContext::FetchMessage) AFetchMessage);

TWebServerContext DeskLinkContext(TUIRequestHandler& AUIRequests);

}  // namespace kestrum
