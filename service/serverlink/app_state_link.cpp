// The state object as the server link sees it; kept apart from the loop, so the
// loop can be built and tested without the state object.
#include <utility>

#include "service/serverlink/app_state.h"
#include "service/serverlink/ping_server.h"

namespace kestrum {

// Holds a reference to the state object, so the state must outlive this link.
TApplicationStateLink::TApplicationStateLink(TApplicationState& AState) : FState(AState) {}

// Each member forwards to the state object's member of the same name and adds nothing; locking and
// thread rules are those of the state object.
TBytes TApplicationStateLink::ConnectionPassword() { return FState.ConnectionPassword(); }
std::string TApplicationStateLink::PacketId() { return FState.PacketId(); }
bool TApplicationStateLink::DeliverResponse(std::string_view AId, std::string AText) {
  return FState.DeliverResponse(AId, std::move(AText));
}
bool TApplicationStateLink::AppInitialized() { return FState.AppInitialized(); }
void TApplicationStateLink::SetAppInitialized(bool Value) { FState.SetAppInitialized(Value); }
void TApplicationStateLink::SetNeedAddGuardPort(bool Value) { FState.SetNeedAddGuardPort(Value); }
std::string TApplicationStateLink::NewPacketId() { return FState.NewPacketId(); }
void TApplicationStateLink::ClearPacketId() { FState.ClearPacketId(); }
std::string TApplicationStateLink::ReceivedResponse() { return FState.ReceivedResponse(); }
std::string TApplicationStateLink::NoChangeCode() { return FState.NoChangeCode(); }
std::string TApplicationStateLink::CreateResponse(bool& NoChangeValue) { return FState.CreateResponse(NoChangeValue); }
// The caller's string is viewed, not copied, on its way to ProcessState.
bool TApplicationStateLink::ProcessState(const std::string& AText) { return FState.ProcessState(AText); }
void TApplicationStateLink::ResetApplication() { FState.ResetApplication(); }

}  // namespace kestrum
