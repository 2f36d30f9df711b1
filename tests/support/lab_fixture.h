#pragma once
// End-to-end fixtures: the lab-server simulator and the station service as real
// processes, each in the test's temporary machine root.
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace kestrum::testing {

// labsim on a free port of 127.0.0.1 with a scenario the test may rewrite.
class LabServer {
 public:
  // With `tls` (a certificate and its key), labsim serves HTTPS on a second port.
  struct TTls {
    std::string CertificateFile;
    std::string KeyFile;
  };
  LabServer(const TempRoot& root, std::string password, const nlohmann::json& scenario,
            std::optional<TTls> tls = std::nullopt);
  ~LabServer();

  int Port() const { return FPort; }
  std::string GuardContextUrl() const;  // http://127.0.0.1:<port>/kestrum
  int TlsPort() const { return FTlsPort; }
  std::string TlsContextUrl() const;  // https://127.0.0.1:<TLS port>/kestrum
  // Replaces the scenario whole (labsim re-reads it with the next request).
  void SetScenario(const nlohmann::json& scenario);
  // Every line of the exchange log so far.
  std::vector<nlohmann::json> Log() const;
  // The log lines of one kind.
  std::vector<nlohmann::json> Lines(const std::string& kind) const;
  // Waits until some line satisfies the predicate; answers whether one did.
  bool WaitFor(const std::function<bool(const nlohmann::json&)>& predicate, std::chrono::milliseconds timeout) const;
  // Sends a command to a registered station through labsim's control socket:
  // via "http" (a POST to the station's command port) or "websocket" (its open
  // channel), encrypted with the connection password labsim handed out. Answers
  // the decrypted answer, "" for an empty one (over the websocket: none within
  // `wait`, as the station sends nothing back for an empty answer). Raises
  // std::runtime_error with labsim's reason when the command could not be
  // delivered (unknown station, no channel, port closed, undecryptable answer).
  // The exchange is also the last line of kind "command" in the log.
  std::string SendCommand(const std::string& station, const std::string& xml, const std::string& via = "http",
                          std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // The control socket that "labsim send --control" takes.
  std::string ControlSocket() const;
  // Stops labsim (SIGTERM) and starts it again on the same port.
  void Stop();
  void Restart();

 private:
  void Launch(int port);

  const TempRoot& FRoot;
  std::string FPassword;
  std::optional<TTls> FTls;
  int FPort = 0;
  int FTlsPort = 0;
  std::unique_ptr<ChildProcess> FProcess;
};

// stationkeeper on the sim platform, pointed at a lab server through the key store.
class Station {
 public:
  // The key store gets the server address, the password hash of the server
  // password, "loglevel" 6 and the lines of `keyStoreValues` ("\"Name\"=...")
  // before the service starts. The environment is the test's with the machine
  // root, the sim platform (unless `env` names another) and `env` laid over it.
  Station(const TempRoot& root, const std::string& serverUrl, const std::string& serverPassword,
          const std::string& stationJson = R"({"computer_name": "LAB-07"})",
          const std::map<std::string, std::string>& env = {}, const std::string& keyStoreValues = "");
  ~Station();

  std::string Log() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // The port of the service's local link, as its log says; 0 before it listens.
  int LocalLinkPort() const;
  // SIGTERM and wait; the exit code, or nullopt when it did not end in time.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ChildProcess& Process() { return *FProcess; }

 private:
  const TempRoot& FRoot;
  std::unique_ptr<ChildProcess> FProcess;
};

// The StationDesk processes running in this machine root (the service starts
// them detached from itself), told by their program and KESTRUM_ROOT.
std::vector<int> StationDeskPids(const TempRoot& root);

// A lab server's scenario with that lock status ("locked", "unlocked", ...), a
// long exchange period and a room name: what most end-to-end tests start from.
nlohmann::json LockScenario(const std::string& lockStatus);

// Base64 of the MD5 digest of the UTF-8 password: the station's password hash.
std::string PasswordHash(const std::string& password);

// A TCP port of 127.0.0.1 that was free a moment ago.
int FreeLocalPort();

// Writes the station's settings file into the machine root, so that the service
// starts with this server, password and listener port (a free one, so that
// parallel tests do not share the command server's port), and session limits
// on or off as the server set them before.
void WriteStationSettings(const TempRoot& root, const std::string& serverUrl, const std::string& serverPassword,
                          int listenerPort, bool enableSessionLimit = false);

}  // namespace kestrum::testing
