/*
 * Decides and counts connections per peer. Facts gathers only what the counting mode needs. Enter
 * turns those facts into a peer key, an address or "uid N", or refuses. It then counts the key in
 * FHeld under the lock, against FMaxPerPeer. Leave lowers the count, so each Admitted verdict
 * needs exactly one Leave with the key that Enter gave back.
 */
#include "service/localserver/link_admission.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/connection_socket.h"

namespace kestrum {

// ALimit is used only in the OverLimit text; a value outside the enum gives an empty string.
std::string AdmissionText(TAdmission AAdmission, std::size_t ALimit) {
  switch (AAdmission) {
    case TAdmission::Admitted:
      return "admitted";
    case TAdmission::Unidentified:
      return "its peer cannot be told";
    case TAdmission::NotEstablished:
      return "its peer's socket is not established";
    case TAdmission::NotAllowed:
      return "the socket is not for its account";
    case TAdmission::OverLimit:
      return fmt::format("it holds {} connections already", ALimit);
  }
  return {};
}

TPeerAdmission::TPeerAdmission(TPeerCounting ACounting, std::size_t AMaxPerPeer,
                               std::vector<platform::TUserId> AUnixUsers)
    : FCounting(ACounting), FMaxPerPeer(AMaxPerPeer), FUnixUsers(std::move(AUnixUsers)) {}

TPeerFacts TPeerAdmission::Facts(int ASocket) const {
  TPeerFacts facts;
  switch (FCounting) {
    case TPeerCounting::ByAddress:
      facts.Address = platform::PeerEnd(ASocket).Address;
      break;
    case TPeerCounting::ByLoopbackUser:
      facts.Loopback = platform::LoopbackPeer(ASocket);
      break;
    case TPeerCounting::ByUnixUser:
      facts.UnixUser = platform::UnixPeerUser(ASocket);
      break;
  }
  return facts;
}

TAdmission TPeerAdmission::Enter(const TPeerFacts& AFacts, std::string& APeer) {
  switch (FCounting) {
    case TPeerCounting::ByAddress:
      if (AFacts.Address.empty()) return TAdmission::Unidentified;
      APeer = AFacts.Address;
      break;
    case TPeerCounting::ByLoopbackUser:
      if (!AFacts.Loopback.Found) return TAdmission::Unidentified;
      if (!AFacts.Loopback.Established) return TAdmission::NotEstablished;
      APeer = fmt::format("uid {}", AFacts.Loopback.Owner);
      break;
    case TPeerCounting::ByUnixUser: {
      if (!AFacts.UnixUser) return TAdmission::Unidentified;
      const platform::TUserId user = *AFacts.UnixUser;
      // Root is always allowed; any other account must be in the list given at construction.
      if (user != platform::kRootUser && std::find(FUnixUsers.begin(), FUnixUsers.end(), user) == FUnixUsers.end()) {
        return TAdmission::NotAllowed;
      }
      APeer = fmt::format("uid {}", user);
      break;
    }
  }
  std::lock_guard lock(FLock);
  // operator[] inserts a count of zero for a new peer. With a limit of 4, a fifth connection held
  // at once by the same key is refused.
  std::size_t& held = FHeld[APeer];
  if (held >= FMaxPerPeer) {
    // This applies only when the limit is 0: the zero entry just inserted is removed, so refusals
    // leave no entries behind.
    if (held == 0) FHeld.erase(APeer);
    return TAdmission::OverLimit;
  }
  ++held;
  return TAdmission::Admitted;
}

void TPeerAdmission::Leave(const std::string& APeer) {
  std::lock_guard lock(FLock);
  const auto found = FHeld.find(APeer);
  if (found == FHeld.end()) return;
  // An unknown key is ignored; an entry is erased when its count reaches zero, so the map holds
  // only peers with open connections.
  if (--found->second == 0) FHeld.erase(found);
}

}  // namespace kestrum
