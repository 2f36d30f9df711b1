#pragma once
// What every inbound HTTP server of the station shares (the service's command
// server and StationDesk's): one handler for every method, and a listening
// socket that never shares its port with another listener.
#include <httplib.h>

#include "platform/network.h"

namespace kestrum {

inline void RouteEveryMethod(httplib::Server& AServer, const httplib::Server::Handler& AHandler) {
  AServer.Get(".*", AHandler);
  AServer.Post(".*", AHandler);
  AServer.Put(".*", AHandler);
  AServer.Patch(".*", AHandler);
  AServer.Delete(".*", AHandler);
  AServer.Options(".*", AHandler);
}

// The library's default also sets port sharing, with which a second listener of
// the same user would take the port beside the first instead of failing.
inline void UseAddressReuseOnly(httplib::Server& AServer) {
  AServer.set_socket_options([](socket_t ASocket) { platform::SetAddressReuseOnly(ASocket); });
}

}  // namespace kestrum
