/*
 * Sets up a private dbus-daemon and a python3-dbusmock template on it as child processes, plus one
 * sd-bus connection this object uses to drive the mock. The constructor writes a config, starts
 * the daemon, reads its address from a pipe and connects. SpawnTemplate then starts the template
 * and polls until it owns FBusName. Calls, property setters and recorded-call queries all go over
 * that one connection. Stop closes the connection and ends both processes, while StopTemplate and
 * StartTemplate restart only the template.
 */
#include "tests/support/dbus_mock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kestrum::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string FindDaemon() {
  for (const char* path : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

// The environment of this process with some names removed or replaced.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& replace,
                                     const std::vector<std::string>& remove) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    bool keep = true;
    // An entry is kept only when its name is in neither list; each replaced name then gets its new
    // value appended after the inherited entries.
    for (const auto& [key, value] : replace) keep = keep && key != name;
    for (const auto& key : remove) keep = keep && key != name;
    if (keep) result.emplace_back(text);
  }
  for (const auto& [key, value] : replace) result.push_back(key + "=" + value);
  return result;
}

// Starts a program with its output in files (or a pipe); it dies with this process.
pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int output,
            int errors) {
  // argv and envp are built before fork, so between fork and execve the child only makes system
  // calls.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The child gets SIGTERM when its parent dies; the getppid check covers a parent that died
    // before prctl took effect, in which case no signal would come.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    // dup2 clears close-on-exec on 1 and 2, so descriptors the caller opened with O_CLOEXEC still
    // reach the program.
    dup2(output, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    // execve takes argv[0] as a path and does no PATH search; 127 reports a failed exec as the
    // exit status.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int RunQuietly(const std::vector<std::string>& arguments) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = Spawn(arguments, Environment({}, {}), null, null);
  close(null);
  int status = 0;
  // waitpid is retried only when a signal interrupted it; death by a signal answers -1.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 200 polls 10 ms apart, about 2 seconds, are allowed for a clean exit before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // Setting the pid to -1 makes later calls return at once, so Stop can run from a failing
      // constructor and again from the destructor.
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string BusNameOf(std::string_view templateName) {
  if (templateName == "logind") return "org.freedesktop.login1";
  if (templateName == "systemd") return "org.freedesktop.systemd1";
  if (templateName == "firewalld") return "org.fedoraproject.FirewallD1";
  // This runs from the member initializer, so an unknown template fails before any process starts.
  throw std::runtime_error("no bus name known for the template " + std::string(templateName));
}

// One argument of a recorded call, in text form.
std::string VariantText(sd_bus_message* message) {
  char type = 0;
  const char* contents = nullptr;
  // peek_type on a variant gives its contents signature, such as "s" for a text, and that decides
  // how the value is read.
  sd_bus_message_peek_type(message, &type, &contents);
  const std::string_view signature(contents ? contents : "");
  if (signature == "s" || signature == "o") {
    const char* text = nullptr;
    sd_bus_message_read(message, "v", signature == "s" ? "s" : "o", &text);
    return text ? text : "";
  }
  if (signature == "b") {
    int flag = 0;
    sd_bus_message_read(message, "v", "b", &flag);
    return flag ? "true" : "false";
  }
  if (signature == "u") {
    std::uint32_t number = 0;
    sd_bus_message_read(message, "v", "u", &number);
    return std::to_string(number);
  }
  if (signature == "i") {
    std::int32_t number = 0;
    sd_bus_message_read(message, "v", "i", &number);
    return std::to_string(number);
  }
  // Any other type, such as an array of texts, is skipped and shown by its signature as "<as>".
  sd_bus_message_skip(message, "v");
  return "<" + std::string(signature) + ">";
}

}  // namespace

std::string TDBusMock::MissingTools() {
  if (FindDaemon().empty()) return "dbus-daemon is not installed (package dbus)";
  if (access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
  if (RunQuietly({kPython, "-c", "import dbusmock"}) != 0) {
    return std::string(kPython) + " has no dbusmock module (package python3-dbusmock)";
  }
  return {};
}

TDBusMock::TDBusMock(std::string_view templateName, std::string socketPath)
    : FTemplate(templateName), FBusName(BusNameOf(templateName)) {
  if (socketPath.empty()) socketPath = FFolder / "bus";
  const std::string daemon = FindDaemon();
  if (daemon.empty()) throw std::runtime_error("dbus-daemon is not installed");

  FFolder.WriteFile("bus.conf",
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <type>system</type>\n"
                    "  <listen>unix:path=" + socketPath + "</listen>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow user=\"*\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "    <allow send_type=\"method_call\"/>\n"
                    "    <allow send_destination=\"*\"/>\n"
                    "    <allow receive_sender=\"*\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n");

  int address[2];
  if (pipe2(address, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int daemonLog = open((FFolder / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // --print-address=1 makes the daemon write its address to its stdout, which is the pipe's write
  // end.
  FDaemon = Spawn({daemon, "--config-file=" + (FFolder / "bus.conf"), "--print-address=1", "--nofork"},
                  Environment({}, {}), address[1], daemonLog);
  // The parent's write end is closed so that a daemon dying before it prints gives EOF at once,
  // and poll does not wait the full 10 seconds.
  close(address[1]);
  close(daemonLog);

  // The daemon prints its address once it listens.
  pollfd wait{address[0], POLLIN, 0};
  char buffer[512];
  ssize_t count = 0;
  if (poll(&wait, 1, 10000) > 0) count = read(address[0], buffer, sizeof buffer - 1);
  close(address[0]);
  if (count <= 0) {
    Stop();
    throw std::runtime_error("dbus-daemon did not start: " + FFolder.ReadFile("daemon.log"));
  }
  FAddress.assign(buffer, static_cast<std::size_t>(count));
  while (!FAddress.empty() && (FAddress.back() == '\n' || FAddress.back() == '\r')) FAddress.pop_back();

  int result = sd_bus_new(&FBus);
  if (result >= 0) result = sd_bus_set_address(FBus, FAddress.c_str());
  // As a bus client the connection sends Hello on start and gets a unique name, which calls to the
  // daemon and the mock need.
  if (result >= 0) result = sd_bus_set_bus_client(FBus, 1);
  if (result >= 0) result = sd_bus_start(FBus);
  if (result < 0) {
    // Stop ends the daemon already started here, because the destructor does not run for a
    // throwing constructor.
    Stop();
    throw std::runtime_error("cannot connect to the private bus: " + std::string(std::strerror(-result)));
  }
  SpawnTemplate();
}

void TDBusMock::StartTemplate() {
  if (FMock < 0) SpawnTemplate();
}

void TDBusMock::SpawnTemplate() {
  // O_APPEND keeps the output of earlier runs when StartTemplate spawns the mock again.
  const int mockLog = open((FFolder / "mock.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A template of the project's own (a peer python3-dbusmock has none for) is a file of the fixtures.
  const std::string own = std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/dbusmock/" + FTemplate + ".py";
  // A readable fixture file is used first; otherwise the plain name goes to dbusmock, which looks
  // it up among its own templates.
  const std::string templateArgument = access(own.c_str(), R_OK) == 0 ? own : FTemplate;
  FMock = Spawn({kPython, "-m", "dbusmock", "--system", "--template", templateArgument},
                Environment({{"DBUS_SYSTEM_BUS_ADDRESS", FAddress}, {"DBUS_SESSION_BUS_ADDRESS", FAddress}},
                            {"DISPLAY", "WAYLAND_DISPLAY"}),
                mockLog, mockLog);
  close(mockLog);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    // The daemon is asked every 20 ms, for up to 20 seconds; a failed call counts as not owned
    // yet.
    if (sd_bus_call_method(FBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", FBusName.c_str()) >= 0) {
      sd_bus_message_read(reply, "b", &owned);
      sd_bus_message_unref(reply);
    }
    sd_bus_error_free(&error);
    if (owned) break;
    // The reaped mock's pid is cleared before Stop, so Stop does not signal a pid that may have
    // been reused, and the log is read before Stop runs.
    if (waitpid(FMock, nullptr, WNOHANG) == FMock) {
      FMock = -1;
      const std::string log = Log();
      Stop();
      throw std::runtime_error("dbusmock ended at start: " + log);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      const std::string log = Log();
      Stop();
      throw std::runtime_error("dbusmock did not take its name: " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TDBusMock::~TDBusMock() { Stop(); }

void TDBusMock::Stop() {
  if (FBus != nullptr) {
    // The connection is flushed and closed before the processes end.
    sd_bus_flush_close_unref(FBus);
    FBus = nullptr;
  }
  StopProcess(FMock);
  StopProcess(FDaemon);
}

void TDBusMock::StopTemplate() { StopProcess(FMock); }

void TDBusMock::Check(int result, sd_bus_error* error, const std::string& what) {
  if (result >= 0) {
    sd_bus_error_free(error);
    return;
  }
  std::string text = what + " failed: ";
  // The peer's error message is used first; without one, the negative errno that sd-bus returned
  // is described by strerror.
  text += sd_bus_error_is_set(error) && error->message ? error->message : std::strerror(-result);
  sd_bus_error_free(error);
  throw std::runtime_error(text);
}

void TDBusMock::SetText(const std::string& path, const std::string& interface, const std::string& name,
                        const std::string& value) {
  Call(path, "org.freedesktop.DBus.Properties", "Set", "ssv", interface.c_str(), name.c_str(), "s", value.c_str());
}

void TDBusMock::SetFlag(const std::string& path, const std::string& interface, const std::string& name, bool value) {
  Call(path, "org.freedesktop.DBus.Properties", "Set", "ssv", interface.c_str(), name.c_str(), "b", value ? 1 : 0);
}

std::vector<std::vector<std::string>> TDBusMock::MethodCalls(const std::string& path, const std::string& method) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(FBus, FBusName.c_str(), path.c_str(), kMockInterface, "GetMethodCalls",
                                        &error, &reply, "s", method.c_str());
  Check(result, &error, "GetMethodCalls");
  std::vector<std::vector<std::string>> calls;
  // The reply is an array of (timestamp, arguments) structs; each timestamp is read and dropped.
  sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(tav)");
  while (sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "tav") > 0) {
    std::uint64_t time = 0;
    sd_bus_message_read(reply, "t", &time);
    std::vector<std::string> arguments;
    sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "v");
    while (sd_bus_message_at_end(reply, false) == 0) arguments.push_back(VariantText(reply));
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    calls.push_back(std::move(arguments));
  }
  sd_bus_message_unref(reply);
  return calls;
}

void TDBusMock::ClearCalls(const std::string& path) { Call(path, kMockInterface, "ClearCalls", ""); }

std::string TDBusMock::Log() const { return FFolder.ReadFile("mock.log"); }

}  // namespace kestrum::testing
