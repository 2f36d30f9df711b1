#include "tests/support/lab_fixture.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/crypto.h"

namespace kestrum::testing {

namespace {
constexpr const char* kStationLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log";

void WriteAtomically(const TempRoot& root, const std::string& relative, const std::string& text) {
  root.WriteFile(relative + ".tmp", text);
  std::rename((root / (relative + ".tmp")).c_str(), (root / relative).c_str());
}
}  // namespace

std::string PasswordHash(const std::string& password) {
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view(password)));
}

LabServer::LabServer(const TempRoot& root, std::string password, const nlohmann::json& scenario)
    : FRoot(root), FPassword(std::move(password)) {
  SetScenario(scenario);
  Launch(0);
}

LabServer::~LabServer() { Stop(); }

std::string LabServer::GuardContextUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/kestrum"; }

void LabServer::SetScenario(const nlohmann::json& scenario) { WriteAtomically(FRoot, "lab/scenario.json", scenario.dump(2)); }

void LabServer::Launch(int port) {
  FRoot.WriteFile("lab/password", FPassword + "\n");
  std::remove((FRoot / "lab/port").c_str());
  FProcess = std::make_unique<ChildProcess>(
      BuiltProgram("labsim"),
      std::vector<std::string>{"--password-file", FRoot / "lab/password", "--port", std::to_string(port),
                               "--port-file", FRoot / "lab/port", "--scenario", FRoot / "lab/scenario.json", "--log",
                               FRoot / "lab/exchanges.jsonl"},
      std::map<std::string, std::string>{}, FRoot / "lab/out.txt");
  if (!WaitUntil([&] { return !FRoot.ReadFile("lab/port").empty(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("labsim did not start: " + FProcess->Output());
  }
  FPort = std::stoi(FRoot.ReadFile("lab/port"));
}

void LabServer::Stop() {
  if (!FProcess) return;
  FProcess->Signal(SIGTERM);
  FProcess->Wait(std::chrono::seconds(10));
  FProcess.reset();
}

void LabServer::Restart() {
  Stop();
  // The port was free a moment ago; take it again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      Launch(FPort);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  throw std::runtime_error("labsim could not take its port again");
}

std::vector<nlohmann::json> LabServer::Log() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(FRoot.ReadFile("lab/exchanges.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (nlohmann::json::accept(line)) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<nlohmann::json> LabServer::Lines(const std::string& kind) const {
  std::vector<nlohmann::json> lines;
  for (auto& line : Log()) {
    if (line.value("kind", "") == kind) lines.push_back(line);
  }
  return lines;
}

bool LabServer::WaitFor(const std::function<bool(const nlohmann::json&)>& predicate,
                        std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        for (const auto& line : Log()) {
          if (predicate(line)) return true;
        }
        return false;
      },
      timeout);
}

Station::Station(const TempRoot& root, const std::string& serverUrl, const std::string& serverPassword,
                 const std::string& stationJson)
    : FRoot(root) {
  root.WriteFile("etc/kestrum-guard/registry.reg",
                 "Windows Registry Editor Version 5.00\n\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n"
                 "\"loglevel\"=dword:00000006\n"
                 "\"MaxFileLogSize\"=dword:0000000a\n"
                 "\"ServerURL\"=\"" + serverUrl + "\"\n"
                 "\"ServerPassword\"=\"" + PasswordHash(serverPassword) + "\"\n");
  root.WriteFile("sim/station.json", stationJson);
  if (!root.Exists("sim/sessions.json")) root.WriteFile("sim/sessions.json", "[]");
  FProcess = std::make_unique<ChildProcess>(
      BuiltProgram("stationkeeper"), std::vector<std::string>{},
      std::map<std::string, std::string>{{"KESTRUM_ROOT", root.Path()}, {"KESTRUM_PLATFORM", "sim"}},
      root / "station-out.txt");
}

Station::~Station() { Stop(std::chrono::seconds(20)); }

std::string Station::Log() const { return FRoot.ReadFile(kStationLog); }

bool Station::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::optional<int> Station::Stop(std::chrono::milliseconds timeout) {
  if (!FProcess) return 0;
  FProcess->Signal(SIGTERM);
  auto code = FProcess->Wait(timeout);
  if (code) FProcess.reset();
  return code;
}

}  // namespace kestrum::testing
