// labsim: a lab server for tests, demos and trying a station without the real
// server. See README.md beside this file for the options and the scenario format.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/utils.h"
#include "tools/labsim/command_client.h"
#include "tools/labsim/console_report.h"
#include "tools/labsim/control_socket.h"
#include "tools/labsim/lab_protocol.h"
#include "tools/labsim/listener.h"

namespace {

using namespace kestrum;
using namespace kestrum::labsim;

// Distinct exit codes, so that a test sees why labsim did not start.
constexpr int kExitUsage = 2;
// Returned when a plain or HTTPS port cannot be bound.
constexpr int kExitListen = 3;
// Returned when a password, scenario, log, certificate, control socket or port file cannot be
// used.
constexpr int kExitFiles = 4;

// Printed after every usage error, including --help and -h, which raise an empty EUsage.
constexpr const char* kUsage =
    "usage: labsim (--password TEXT | --password-file FILE | --password-hash BASE64)\n"
    "              [--port N] [--port-file FILE] [--context PATH] [--scenario FILE]\n"
    "              [--log FILE] [--timeout SECONDS] [--max-body BYTES] [--control SOCKET]\n"
    "              [--tls-cert FILE --tls-key FILE [--tls-port N] [--tls-port-file FILE]]\n"
    "              [--quiet]\n"
    "       labsim send --control SOCKET --station NAME [--via http|websocket]\n"
    "              (--xml TEXT | --xml-file FILE) [--wait SECONDS] [--save FOLDER]\n";

struct TOptions {
  int Port = 0;
  std::string PortFile;
  std::string Context = "/kestrum";
  // Exactly one of these three must be set; ParseOptions enforces it and StationSecret reads
  // whichever is set.
  std::optional<std::string> Password, PasswordFile, PasswordHash;
  std::string Scenario;
  std::string Log;
  // Serves both as the HTTP timeout and as the websocket handshake timeout.
  int TimeoutSeconds = 20;
  // Caps both an HTTP body and a websocket message.
  std::size_t MaxBody = 8 * 1024 * 1024;
  std::string Control;
  bool Quiet = false;
  // HTTPS beside the plain port, when a certificate and its key are given.
  std::string TlsCert, TlsKey, TlsPortFile;
  int TlsPort = 0;
};

// Kept apart from other errors so main prints the usage text and exits with kExitUsage; an empty
// message means only the usage is shown.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For example, "--port 70000" or "--port x" throws "--port needs a whole number from 0 to 65535".
int Number(const std::string& text, const std::string& option, int low, int high) {
  const auto value = TryStrToInt(text);
  if (!value || *value < low || *value > high) {
    throw EUsage(option + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return *value;
}

// Every option except --quiet, --help and -h takes the next argument as its value, and a repeated
// option keeps its last value.
TOptions ParseOptions(const std::vector<std::string>& args) {
  TOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") throw EUsage("");
    if (a == "--quiet") {
      o.Quiet = true;
      continue;
    }
    // A last argument that is not --quiet, --help or -h lacks a value, whether or not it is a
    // known option.
    if (i + 1 >= args.size()) throw EUsage("unknown option or missing value: " + a);
    const std::string& v = args[++i];
    if (a == "--port") {
      o.Port = Number(v, a, 0, 65535);
    } else if (a == "--port-file") {
      o.PortFile = v;
    } else if (a == "--context") {
      o.Context = v;
    } else if (a == "--password") {
      o.Password = v;
    } else if (a == "--password-file") {
      o.PasswordFile = v;
    } else if (a == "--password-hash") {
      o.PasswordHash = v;
    } else if (a == "--scenario") {
      o.Scenario = v;
    } else if (a == "--log") {
      o.Log = v;
    } else if (a == "--timeout") {
      o.TimeoutSeconds = Number(v, a, 1, 3600);
    } else if (a == "--control") {
      o.Control = v;
    } else if (a == "--tls-cert") {
      o.TlsCert = v;
    } else if (a == "--tls-key") {
      o.TlsKey = v;
    } else if (a == "--tls-port") {
      o.TlsPort = Number(v, a, 0, 65535);
    } else if (a == "--tls-port-file") {
      o.TlsPortFile = v;
    } else if (a == "--max-body") {
      o.MaxBody = static_cast<std::size_t>(Number(v, a, 1024, 256 * 1024 * 1024));
    } else {
      throw EUsage("unknown option " + a);
    }
  }
  // Each has_value() counts as 0 or 1, so the sum is how many password sources were given.
  if (o.Password.has_value() + o.PasswordFile.has_value() + o.PasswordHash.has_value() != 1) {
    throw EUsage("give exactly one of --password, --password-file and --password-hash");
  }
  if (o.TlsCert.empty() != o.TlsKey.empty()) throw EUsage("give both --tls-cert and --tls-key, or neither");
  // A TLS port or port file without a certificate would go unused, so it is rejected.
  if (o.TlsCert.empty() && (o.TlsPort != 0 || !o.TlsPortFile.empty())) {
    throw EUsage("--tls-port and --tls-port-file need --tls-cert and --tls-key");
  }
  // "/kestrum/" and "kestrum" mean "/kestrum"; "/" is the root.
  while (!o.Context.empty() && o.Context.back() == '/') o.Context.pop_back();
  // For example, "kestrum/" loses the slash and gains a leading one to become "/kestrum", while
  // "/" becomes empty.
  if (!o.Context.empty() && o.Context.front() != '/') o.Context.insert(0, "/");
  return o;
}

TBytes StationSecret(const TOptions& o) {
  if (o.PasswordHash) {
    TBytes hash;
    try {
      // A Base64 decoding error is swallowed, leaving hash empty, so bad Base64 and a wrong length
      // get the same message.
      hash = TBase64::DecodeBase64(*o.PasswordHash);
    } catch (const EBase64Error&) {
    }
    if (hash.size() != 16) throw EUsage("--password-hash must be the Base64 text of 16 bytes");
    return hash;
  }
  if (o.PasswordFile) {
    std::ifstream in(*o.PasswordFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + *o.PasswordFile);
    std::string line;
    // Only the first line counts, and a trailing carriage return is dropped so a file with CRLF
    // line ends gives the same secret.
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return SecretFromPassword(line);
  }
  return SecretFromPassword(*o.Password);
}

// The port file appears complete or not at all, for tests that poll for it.
void WritePortFile(const std::string& path, int port) {
  // The temporary file sits beside the target so that rename stays on one filesystem and swaps the
  // file in whole.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a peer that has closed its socket fails with an error instead
  // of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The send subcommand parses its own arguments and never starts a server.
  if (argc > 1 && std::string_view(argv[1]) == "send") {
    return RunSendCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  TOptions options;
  TBytes secret;
  try {
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    secret = StationSecret(options);
  } catch (const EUsage& e) {
    if (*e.what()) std::cerr << "labsim: " << e.what() << "\n";
    std::cerr << kUsage;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "labsim: " << e.what() << "\n";
    return kExitFiles;
  }

  TScenarioSource scenarios(options.Scenario);
  std::unique_ptr<TExchangeLog> log;
  try {
    scenarios.Load();
    // Without --log, the exchange log goes to standard error.
    log = options.Log.empty() ? std::make_unique<TExchangeLog>(std::cerr) : std::make_unique<TExchangeLog>(options.Log);
  } catch (const std::exception& e) {
    std::cerr << "labsim: " << e.what() << "\n";
    return kExitFiles;
  }

  // One line per exchange on the console, for whoever watches labsim run.
  TConsoleReport console;
  if (!options.Quiet) {
    // The observer exists only without --quiet; the console captured by reference lives until main
    // returns.
    log->SetObserver([&console](const TLogEntry& entry) {
      if (const auto line = console.Line(entry)) std::cout << *line << std::endl;
    });
  }
  TLabProtocol protocol(std::move(secret), options.Context, scenarios, *log);
  TListenerOptions listenerOptions;
  listenerOptions.Http.MaxBody = options.MaxBody;
  listenerOptions.Http.Timeout = std::chrono::seconds(options.TimeoutSeconds);
  listenerOptions.Websocket.MaxMessage = options.MaxBody;
  listenerOptions.Websocket.HandshakeTimeout = std::chrono::seconds(options.TimeoutSeconds);

  // A concurrency hint of one: handlers run only on the thread that calls ioc.run below.
  boost::asio::io_context ioc(1);
  TLabListener listener(ioc, protocol, listenerOptions);
  int port = 0;
  try {
    port = listener.Bind(options.Port);
  } catch (const std::exception& e) {
    std::cerr << "labsim: cannot listen on 127.0.0.1:" << options.Port << ": " << e.what() << "\n";
    return kExitListen;
  }
  std::unique_ptr<TLabListener> tlsListener;
  int tlsPort = 0;
  if (!options.TlsCert.empty()) {
    // The HTTPS listener copies the plain listener's limits, adds the TLS context and shares the
    // same protocol, so both ports serve the same lab.
    TListenerOptions tlsOptions = listenerOptions;
    try {
      tlsOptions.Tls = std::make_shared<TTlsContext>(options.TlsCert, options.TlsKey);
    } catch (const std::exception& e) {
      std::cerr << "labsim: " << e.what() << "\n";
      return kExitFiles;
    }
    tlsListener = std::make_unique<TLabListener>(ioc, protocol, tlsOptions);
    try {
      tlsPort = tlsListener->Bind(options.TlsPort);
    } catch (const std::exception& e) {
      std::cerr << "labsim: cannot listen on 127.0.0.1:" << options.TlsPort << ": " << e.what() << "\n";
      return kExitListen;
    }
  }
  TControlSocket control(ioc, protocol);
  try {
    if (!options.Control.empty()) control.Bind(options.Control);
    // The HTTPS port file first: a test that sees the plain one may use both.
    if (!options.TlsPortFile.empty()) WritePortFile(options.TlsPortFile, tlsPort);
    if (!options.PortFile.empty()) WritePortFile(options.PortFile, port);
  } catch (const std::exception& e) {
    std::cerr << "labsim: " << e.what() << "\n";
    return kExitFiles;
  }

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error here means the wait was cancelled rather than a signal received.
    if (ec) return;
    protocol.LogEvent("stop", "", false);
    control.Stop();
    // Stopping closes the acceptors, so their pending accepts end and ioc.run can return once no
    // other work remains.
    listener.Stop();
    if (tlsListener) tlsListener->Stop();
  });
  listener.StartAccepting();
  if (tlsListener) tlsListener->StartAccepting();
  if (!options.Control.empty()) control.StartAccepting();
  protocol.LogEvent("start", "listening on 127.0.0.1:" + std::to_string(port), false);
  std::cout << "labsim listening on 127.0.0.1:" << port << std::endl;
  if (tlsListener) {
    protocol.LogEvent("start", "listening over TLS on 127.0.0.1:" + std::to_string(tlsPort), false);
    std::cout << "labsim listening over TLS on 127.0.0.1:" << tlsPort << std::endl;
  }
  // Blocks until the io_context runs out of work, normally after SIGINT or SIGTERM.
  ioc.run();
  return 0;
}
