// Which accepted connections the service's listeners take, decided before a
// connection gets a thread: by account on the local link (only an established
// socket names its owner), by the accounts a Unix socket is for, by address on
// the command port; a few at once per peer.
#include "service/localserver/link_admission.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using platform::TLoopbackPeer;

// Facts for the local link: only the loopback lookup is set, namely whether a socket with the
// connection's addresses was found, whether it is established, and its owner.
TPeerFacts Tcp(bool AFound, bool AEstablished, platform::TUserId AOwner) {
  TPeerFacts facts;
  facts.Loopback = TLoopbackPeer{AFound, AEstablished, AOwner};
  return facts;
}

// Facts for a Unix socket: only the peer's account is set, and it is empty when the socket gave no
// credentials.
TPeerFacts Unix(std::optional<platform::TUserId> AUser) {
  TPeerFacts facts;
  facts.UnixUser = AUser;
  return facts;
}

// Facts for the command port: only the peer's address is set.
TPeerFacts Address(std::string AAddress) {
  TPeerFacts facts;
  facts.Address = std::move(AAddress);
  return facts;
}

// One connection attempt and the admission it must get; what names the step when a check fails.
struct Step {
  const char* what;
  TPeerFacts facts;
  TAdmission expected;
  // After the step, one connection of this peer ends.
  const char* leaves = nullptr;
};

// All steps share one admission, so counts carry over: each result depends on every earlier Enter
// not yet matched by a Leave. The peer name Enter writes is not checked here. A step's leaves key
// goes to Leave after its Enter, whatever that Enter returned.
void RunSteps(TPeerAdmission& AAdmission, const std::vector<Step>& ASteps) {
  for (const Step& step : ASteps) {
    std::string peer;
    EXPECT_EQ(AAdmission.Enter(step.facts, peer), step.expected) << step.what;
    if (step.leaves != nullptr) AAdmission.Leave(step.leaves);
  }
}

TEST(LinkAdmission, TheLocalLinkCountsEstablishedSocketsByTheirOwner) {
  // At most two established connections per owner, and root is counted as an account of its own. A
  // socket that is not established is refused before its owner counts, even one that reads as
  // root's.
  TPeerAdmission admission(TPeerCounting::ByLoopbackUser, 2);
  // Account 1000 is admitted twice and refused a third time. Root's two connections leave that
  // count alone. Leaving "uid 1000" brings it back to one, so one more is admitted and the next is
  // refused.
  RunSteps(admission, {
                          {"no socket with the connection's addresses", Tcp(false, false, 0), TAdmission::Unidentified},
                          {"a closed client in time-wait reads as root's", Tcp(true, false, 0),
                           TAdmission::NotEstablished},
                          {"a closing client of a user", Tcp(true, false, 1000), TAdmission::NotEstablished},
                          {"the student's first", Tcp(true, true, 1000), TAdmission::Admitted},
                          {"the student's second", Tcp(true, true, 1000), TAdmission::Admitted},
                          {"the student's third", Tcp(true, true, 1000), TAdmission::OverLimit},
                          {"another account meanwhile", Tcp(true, true, 1001), TAdmission::Admitted},
                          {"root meanwhile", Tcp(true, true, 0), TAdmission::Admitted},
                          {"root again", Tcp(true, true, 0), TAdmission::Admitted, "uid 1000"},
                          {"the student's, one of theirs ended", Tcp(true, true, 1000), TAdmission::Admitted},
                          {"and no more", Tcp(true, true, 1000), TAdmission::OverLimit},
                      });
}

TEST(LinkAdmission, AUnixSocketTakesItsAccountAndRootOnly) {
  // At most two connections per account; the socket is for account 999. Root gets in without being
  // listed. Any other account is NotAllowed, whatever the counts.
  TPeerAdmission admission(TPeerCounting::ByUnixUser, 2, {999});
  RunSteps(admission, {
                          {"no credentials", Unix(std::nullopt), TAdmission::Unidentified},
                          {"the student", Unix(1000), TAdmission::NotAllowed},
                          {"nobody", Unix(65534), TAdmission::NotAllowed},
                          {"StationDesk's account", Unix(999), TAdmission::Admitted},
                          {"root", Unix(0), TAdmission::Admitted},
                          {"StationDesk's account again", Unix(999), TAdmission::Admitted},
                          {"StationDesk's account a third time", Unix(999), TAdmission::OverLimit},
                      });
  // With no accounts given, only root is admitted.
  TPeerAdmission rootsAlone(TPeerCounting::ByUnixUser, 2);
  RunSteps(rootsAlone, {
                           {"root", Unix(0), TAdmission::Admitted},
                           {"an account the socket is not for", Unix(999), TAdmission::NotAllowed},
                       });
}

TEST(LinkAdmission, TheCommandPortCountsByAddress) {
  // One connection per address, and an empty address reads as Unidentified.
  TPeerAdmission admission(TPeerCounting::ByAddress, 1);
  RunSteps(admission, {
                          {"no address", Address(""), TAdmission::Unidentified},
                          {"the lab server", Address("10.0.0.5"), TAdmission::Admitted},
                          {"the lab server again", Address("10.0.0.5"), TAdmission::OverLimit, "10.0.0.5"},
                          {"after its first ended", Address("10.0.0.5"), TAdmission::Admitted},
                          {"another host", Address("10.0.0.6"), TAdmission::Admitted},
                          // The facts another counting reads are not looked at.
                          {"a user's socket", Tcp(true, true, 1000), TAdmission::Unidentified},
                      });
}

}  // namespace
}  // namespace kestrum
