#pragma once
// The "add_workstation" request that registers this station on the lab server
// in a room, with a disk image and a hardware model, and the reading of the
// server's answer.
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace kestrum {

struct TRegistrationRequest {
  std::string StationName;
  std::string SpecificSoftware;
  std::string SpecificHardware;
  std::string MacAddress;               // of the adapter toward the server
  bool Multisession = false;            // only true adds the element
  std::vector<std::string> MacAddresses;  // of every physical adapter
  std::string RoomId;
  std::string ImageId;
  std::string ModelId;

  // The station's own part: its MAC toward the server at AServerUri and its
  // physical adapters' MACs.
  void FillAdapters(std::string_view AServerUri);
  // The request document.
  std::string FormXML() const;
};

inline constexpr std::string_view kRegistrationFailed = "Workstation failed to register with Kestrum Server";
inline constexpr std::string_view kRegistrationSucceeded = "Workstation has been added successfully";

struct TRegistrationOutcome {
  bool Success = false;
  // The failure text, or the success text.
  std::string Text{kRegistrationFailed};
  // The server's reason for a refusal; empty when it gave none.
  std::string ServerError;
};

// Reads the answer text of an accepted request ("result" = "success", or the
// server's "error").
TRegistrationOutcome ReadRegistrationAnswer(std::string_view AAnswer);

// Sends the request with the settings' server and password and reads the
// answer; a refusal's text is the failure text, "\n\r" and the server's reason.
TRegistrationOutcome SendRegistration(std::string_view ARequest, const TSettings& ASettings);

}  // namespace kestrum
