#include "service/localserver/local_listeners.h"

#include "common/local_link.h"
#include "service/localserver/ui_module_connector.h"
#include "service/serverlink/server_request.h"

namespace kestrum {

namespace {
using std::chrono::seconds;
}  // namespace

TWebServerContext CommandPortContext(TServerRequestHandler& AServerRequests, const std::string& ABindAddress) {
  TWebServerContext context;
  context.Kind = TListenerKind::CommandPort;
  context.ServerRequests = &AServerRequests;
  if (!ABindAddress.empty()) context.BindAddress = ABindAddress;
  // Between a failure and the restart (RestartSec) a local user could take the
  // port and keep the lab server's commands from the station.
  context.KeptSocketName = "command-port";
  context.MaxConnections = 64;
  THttpBounds& bounds = context.Bounds;
  // The largest command comes from the lab server over the lab's network.
  bounds.RequestDeadline = seconds(20);
  // A screenshot goes back the same way.
  bounds.WriteTime = seconds(30);
  bounds.MaxBody = TServerRequestHandler::kMaxRequestSize;
  bounds.BodyBudget = 2 * TServerRequestHandler::kMaxRequestSize;
  // The lab server sends a command at a time; nobody else needs more.
  bounds.MaxConnectionsPerPeer = 4;
  return context;
}

TWebServerContext LocalLinkContext(TUIRequestHandler& AUIRequests,
                                   decltype(TWebServerContext::FetchMessage) AFetchMessage) {
  TWebServerContext context;
  context.Kind = TListenerKind::LocalLink;
  context.UIRequests = &AUIRequests;
  context.FetchMessage = std::move(AFetchMessage);
  context.BindAddress = "127.0.0.1";
  context.MaxConnections = 64;
  THttpBounds& bounds = context.Bounds;
  bounds.RequestDeadline = seconds(10);
  bounds.WriteTime = seconds(10);
  bounds.MaxBody = locallink::kMaxRequestBodySize;
  bounds.BodyBudget = 8 * locallink::kMaxRequestBodySize;
  // Every program of every session is 127.0.0.1: peers are told apart by the
  // account whose socket connects, counted before a connection takes a thread.
  // The messenger and a StationDesk that runs as the user need one or two at a
  // time; a flood of one account's connections costs that account alone.
  bounds.PeerCounting = TPeerCounting::ByLoopbackUser;
  bounds.MaxConnectionsPerPeer = 8;
  return context;
}

TWebServerContext DeskLinkContext(TUIRequestHandler& AUIRequests) {
  TWebServerContext context = LocalLinkContext(AUIRequests, {});
  context.UnixSocketPath = locallink::DeskLinkSocketPath();
  context.UnixSocketAccount = DeskAccount();
  // Only StationDesk's account and root connect: no peer needs counting apart.
  context.Bounds.PeerCounting = TPeerCounting::ByUnixUser;
  context.Bounds.MaxConnectionsPerPeer = context.MaxConnections;
  return context;
}

}  // namespace kestrum
