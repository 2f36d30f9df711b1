#pragma once
// Which accepted connections a listener serves, decided on the accepting thread
// before a connection takes a thread of its own: peers are told apart by
// address or by account (see TPeerCounting), each holds only a few connections
// at once, and a peer that cannot be told is refused. A flood of silent
// connections from one account thus costs that account its own connections,
// never another's.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer_identity.h"
#include "service/localserver/http_bounds.h"

namespace kestrum {

// What is known of a connection's peer when it is accepted; what counts
// depends on the counting.
struct TPeerFacts {
  std::string Address;                         // ByAddress
  platform::TLoopbackPeer Loopback;            // ByLoopbackUser
  std::optional<platform::TUserId> UnixUser;   // ByUnixUser
};

enum class TAdmission {
  Admitted,
  // The peer cannot be told: no address, no socket found, no credentials.
  Unidentified,
  // The connecting socket is not established (closed, closing): its owner
  // cannot be believed.
  NotEstablished,
  // An account the Unix socket is not for.
  NotAllowed,
  // The peer holds as many connections as it may.
  OverLimit,
};
// Why, for the log ("it holds 8 connections already").
std::string AdmissionText(TAdmission AAdmission, std::size_t ALimit);

class TPeerAdmission {
 public:
  // AUnixUsers: the accounts besides root that a Unix socket is for.
  TPeerAdmission(TPeerCounting ACounting, std::size_t AMaxPerPeer, std::vector<platform::TUserId> AUnixUsers = {});

  // What the system says of the accepted socket's peer, as the counting needs.
  TPeerFacts Facts(int ASocket) const;
  // The verdict; an admitted peer is counted (under the name given back) until
  // it leaves.
  TAdmission Enter(const TPeerFacts& AFacts, std::string& APeer);
  void Leave(const std::string& APeer);
  std::size_t MaxPerPeer() const { return FMaxPerPeer; }

 private:
  const TPeerCounting FCounting;
  const std::size_t FMaxPerPeer;
  const std::vector<platform::TUserId> FUnixUsers;
  std::mutex FLock;
  std::map<std::string, std::size_t> FHeld;
};

}  // namespace kestrum
