/*
 * Runs both sides of an end-to-end lab test as child processes inside a TempRoot. LabServer drives
 * labsim, a simulated server whose scenario, password, port and exchange log are files under lab/.
 * Station drives stationkeeper after writing settings, a registry file and simulated station data
 * into the root. Tests steer labsim over a Unix control socket and watch both sides by polling
 * their log files. Ports come from binding to port 0 or from files the programs write back. Both
 * classes send SIGTERM before the ChildProcess destructor falls back to SIGKILL.
 */
#include "tests/support/lab_fixture.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/settings.h"

namespace kestrum::testing {

namespace {

// On the real backend the service ends every StationDesk of its program folder
// that the machine runs (at its start and stop): a station of the test's own
// runs from a folder of the test's own, or it would end other tests' StationDesks.
std::string OwnProgramFolder(const TempRoot& root) {
  namespace fs = std::filesystem;
  const std::string folder = root / "opt/kestrum/";
  fs::create_directories(folder);
  for (const char* name : {"stationkeeper", "stationdesk", "stationnotice", "slnotifier"}) {
    const fs::path built = fs::canonical(BuiltProgram(name));
    const fs::path own = folder + name;
    std::error_code error;
    // A station started again in the same root finds its programs there.
    if (fs::equivalent(built, own, error)) continue;
    // Hard links fail, for example, across filesystems; a copy is then made, and it throws if it
    // fails too.
    fs::create_hard_link(built, own, error);
    if (error) fs::copy_file(built, own, fs::copy_options::overwrite_existing);
  }
  return folder;
}
constexpr const char* kStationLog = "var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log";

void WriteAtomically(const TempRoot& root, const std::string& relative, const std::string& text) {
  // rename replaces the target in one step, so a reader never sees the file half written.
  root.WriteFile(relative + ".tmp", text);
  std::rename((root / (relative + ".tmp")).c_str(), (root / relative).c_str());
}
}  // namespace

std::string PasswordHash(const std::string& password) {
  return TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view(password)));
}

int FreeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
  // socket is closed before the number is returned.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot find a free port");
  return ntohs(address.sin_port);
}

void WriteStationSettings(const TempRoot& root, const std::string& serverUrl, const std::string& serverPassword,
                          int listenerPort, bool enableSessionLimit) {
  // The settings write their mirror into the key store: the one of this root.
  ScopedPlatform platform(root);
  TSettings settings;
  settings.SetServerUrl(serverUrl);
  settings.SetPasswordHash(PasswordHash(serverPassword));
  settings.SetListenerPort(listenerPort);
  settings.SetEnableSessionLimit(enableSessionLimit);
  if (!settings.SaveSettings()) throw std::runtime_error("cannot write the station's settings");
}

LabServer::LabServer(const TempRoot& root, std::string password, const nlohmann::json& scenario,
                     std::optional<TTls> tls)
    : FRoot(root), FPassword(std::move(password)), FTls(std::move(tls)) {
  // The scenario file must exist before launch, since labsim is given its path; port 0 lets labsim
  // pick its own port.
  SetScenario(scenario);
  Launch(0);
}

LabServer::~LabServer() { Stop(); }

std::string LabServer::GuardContextUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/kestrum"; }

std::string LabServer::TlsContextUrl() const { return "https://127.0.0.1:" + std::to_string(FTlsPort) + "/kestrum"; }

void LabServer::SetScenario(const nlohmann::json& scenario) { WriteAtomically(FRoot, "lab/scenario.json", scenario.dump(2)); }

void LabServer::Launch(int port) {
  FRoot.WriteFile("lab/password", FPassword + "\n");
  // The old port file is removed so the wait below cannot read the port of an earlier run.
  std::remove((FRoot / "lab/port").c_str());
  std::vector<std::string> arguments{"--password-file", FRoot / "lab/password", "--port", std::to_string(port),
                                     "--port-file", FRoot / "lab/port", "--scenario", FRoot / "lab/scenario.json",
                                     "--log", FRoot / "lab/exchanges.jsonl", "--control", ControlSocket()};
  if (FTls) {
    arguments.insert(arguments.end(), {"--tls-cert", FTls->CertificateFile, "--tls-key", FTls->KeyFile,
                                       "--tls-port", std::to_string(FTlsPort), "--tls-port-file", FRoot / "lab/tls-port"});
  }
  // Assigning a new ChildProcess destroys any previous one, and that kills its child if it was
  // never reaped.
  FProcess = std::make_unique<ChildProcess>(
      BuiltProgram("labsim"), arguments,
      // The machine's key store is the test's: the cached-accounts key is read there.
      std::map<std::string, std::string>{{"KESTRUM_ROOT", FRoot.Path()}}, FRoot / "lab/out.txt");
  // Waits up to 10 seconds for labsim to write the port file; on failure its output goes into the
  // error.
  if (!WaitUntil([&] { return !FRoot.ReadFile("lab/port").empty(); }, std::chrono::seconds(10))) {
    throw std::runtime_error("labsim did not start: " + FProcess->Output());
  }
  FPort = std::stoi(FRoot.ReadFile("lab/port"));
  if (FTls) FTlsPort = std::stoi(FRoot.ReadFile("lab/tls-port"));
}

void LabServer::Stop() {
  if (!FProcess) return;
  FProcess->Signal(SIGTERM);
  FProcess->Wait(std::chrono::seconds(10));
  // reset runs the ChildProcess destructor, which SIGKILLs a labsim that did not end within the 10
  // seconds.
  FProcess.reset();
}

void LabServer::Restart() {
  Stop();
  // The port was free a moment ago; take it again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      // Asking for the same port keeps URLs handed out earlier working; each failure waits 100 ms,
      // for up to 50 tries.
      Launch(FPort);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  throw std::runtime_error("labsim could not take its port again");
}

std::string LabServer::ControlSocket() const { return FRoot / "lab/control.sock"; }

std::string LabServer::SendCommand(const std::string& station, const std::string& xml, const std::string& via,
                                   std::chrono::milliseconds wait) const {
  const std::string path = ControlSocket();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address supplies the terminating zero, so the path needs at least one byte of
  // sun_path to spare.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("control socket path too long: " + path);
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  std::string reply;
  bool complete = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const nlohmann::json order{{"station", station},
                               {"via", via},
                               {"command", xml},
                               {"wait_seconds", static_cast<double>(wait.count()) / 1000}};
    const std::string line = order.dump() + "\n";
    bool sent = true;
    for (std::size_t done = 0; sent && done < line.size();) {
      // send may write only part of the line, so the loop resumes where it stopped; MSG_NOSIGNAL
      // makes a closed peer return an error instead of raising SIGPIPE.
      const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      sent = n > 0;
      if (sent) done += static_cast<std::size_t>(n);
    }
    // labsim answers within the wait (plus the time to reach the port).
    const auto deadline = std::chrono::steady_clock::now() + wait + std::chrono::seconds(30);
    while (sent && !complete && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      // Polling in 200 ms steps lets the deadline be rechecked; a reply counts as complete when
      // the data read so far ends with a newline.
      if (::poll(&ready, 1, 200) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
      complete = reply.back() == '\n';
    }
  }
  ::close(fd);
  // Parsing without exceptions gives a discarded value for broken text, which is not an object and
  // so throws below.
  const auto entry = nlohmann::json::parse(reply, nullptr, false);
  if (!complete || !entry.is_object()) throw std::runtime_error("labsim's control socket gave no answer: " + reply);
  if (entry.contains("error")) throw std::runtime_error("labsim: " + entry["error"].get<std::string>());
  return entry.value("answer", "");
}

std::vector<nlohmann::json> LabServer::Log() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(FRoot.ReadFile("lab/exchanges.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // Lines that do not parse are skipped instead of failing the whole read.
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

nlohmann::json LockScenario(const std::string& lockStatus) {
  return nlohmann::json{{"version", "2.5"},
                        {"lock_status", lockStatus},
                        {"settings", {{"i_am_alive_period", 300}, {"room_name", "Room 2"}}}};
}

Station::Station(const TempRoot& root, const std::string& serverUrl, const std::string& serverPassword,
                 const std::string& stationJson, const std::map<std::string, std::string>& env,
                 const std::string& keyStoreValues)
    : FRoot(root) {
  // The command server listens on loopback only, on a port of the test's own.
  if (!root.Exists("var/lib/Kestrum Inc/Kestrum Guard/guard.ini")) {
    WriteStationSettings(root, serverUrl, serverPassword, FreeLocalPort());
  }
  root.WriteFile("etc/kestrum-guard/registry.reg",
                 "Windows Registry Editor Version 5.00\n\n"
                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n"
                 "\"loglevel\"=dword:00000006\n"
                 "\"MaxFileLogSize\"=dword:0000000a\n"
                 "\"ServerURL\"=\"" + serverUrl + "\"\n"
                 "\"ServerPassword\"=\"" + PasswordHash(serverPassword) + "\"\n"
                 "\"ListenerAddress\"=\"127.0.0.1\"\n"
                 // No test guards the executions of the machine it runs on; a
                 // test of the guard turns it on for a filesystem of its own.
                 "\"ExecGuard\"=\"0\"\n" + keyStoreValues);
  root.WriteFile("sim/station.json", stationJson);
  // A sessions file written earlier, for example by DeskSessionEnvironment, is kept; otherwise the
  // station starts with no sessions.
  if (!root.Exists("sim/sessions.json")) root.WriteFile("sim/sessions.json", "[]");
  std::map<std::string, std::string> environment = env;
  // StationDesks that the service starts draw nowhere.
  environment.try_emplace("QT_QPA_PLATFORM", "offscreen");
  // try_emplace keeps a value the test gave, while KESTRUM_ROOT is always set to this root.
  environment["KESTRUM_ROOT"] = root.Path();
  // The simulated station unless the test runs the real backend.
  environment.try_emplace("KESTRUM_PLATFORM", "sim");
  // A test that enables custom logon puts the plug-in into a program folder of
  // its own: beside the built programs it would switch every other test's on.
  const bool ownFolder = environment["KESTRUM_PLATFORM"] == "linux" || root.Exists("opt/kestrum/libauthorize.so");
  const std::string program = ownFolder ? OwnProgramFolder(root) + "stationkeeper" : BuiltProgram("stationkeeper");
  FProcess = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, environment, root / "station-out.txt");
}

// If the station does not stop within 20 seconds, FProcess is kept, and its destructor then
// SIGKILLs the child.
Station::~Station() { Stop(std::chrono::seconds(20)); }

std::string Station::Log() const { return FRoot.ReadFile(kStationLog); }

bool Station::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

int Station::LocalLinkPort() const {
  static constexpr std::string_view kListening = "webserver has been launched (the local link, 127.0.0.1:";
  const std::string log = Log();
  const auto at = log.rfind(kListening);
  if (at == std::string::npos) return 0;
  return std::atoi(log.c_str() + at + kListening.size());
}

std::vector<int> StationDeskPids(const TempRoot& root) {
  namespace fs = std::filesystem;
  std::vector<int> pids;
  const std::string desk = fs::canonical(BuiltProgram("stationdesk")).string();
  const std::string own = "KESTRUM_ROOT=" + root.Path();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // A process whose exe link cannot be read gives an empty path and is skipped.
    if (fs::read_symlink(entry.path() / "exe", error).string() != desk) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    // environ holds NUL-terminated entries; a match needs exactly this root's KESTRUM_ROOT entry.
    for (std::string variable; std::getline(in, variable, '\0');) {
      if (variable == own) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

std::optional<int> Station::Stop(std::chrono::milliseconds timeout) {
  // With no process left, stopping again answers 0; on timeout the process is kept so a later Stop
  // can wait again.
  if (!FProcess) return 0;
  FProcess->Signal(SIGTERM);
  auto code = FProcess->Wait(timeout);
  if (code) FProcess.reset();
  return code;
}

}  // namespace kestrum::testing
