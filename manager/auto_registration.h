#pragma once
// The automatic registration of the unattended setup: the station is registered
// on the lab server in the room, with the model and the image that "config.ini"
// names, matched by name in the server's station directory. Every outcome is one
// line of its own log file, "Logs/Autoreg.log" in the program data folder.
#include <string>

namespace kestrum {

enum class TAutoRegistrationResult {
  Registered,
  AlreadyRegistered,
  WrongPassword,
  NoConnection,
  UnknownAnswer,
  NotFound,       // a room, model or image the directory does not list
  Refused,        // the server refused the registration
};

struct TAutoRegistrationNames {
  std::string Room;
  std::string Model;
  std::string Image;
};

class TAutoRegistration {
 public:
  static constexpr const char* kLogFileName = "Logs/Autoreg.log";

  // Uses "guard.ini" of the program data folder (as the unattended setup just
  // saved it) for the server and the password.
  static TAutoRegistrationResult Run(const TAutoRegistrationNames& ANames);
};

}  // namespace kestrum
