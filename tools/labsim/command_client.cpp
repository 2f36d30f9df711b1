/*
 * Runs "labsim send": it parses the arguments into an order, writes the order as one JSON line to
 * the control socket of a running labsim, reads one JSON line back, prints the station's answer
 * made readable, and saves its payloads when a folder is given. Parsing, the exchange and the
 * saving each turn their failures into their own exit code. A script can therefore tell bad
 * arguments (2), unreadable or unwritable files (4) and a failed or unreachable order (5) apart.
 * An answer that arrives late is not a failure and exits 0.
 */
#include "tools/labsim/command_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/utils.h"
#include "tools/labsim/command_answer.h"
#include "tools/labsim/station_commands.h"

namespace kestrum::labsim {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Exit codes besides 0: usage errors; a command file that cannot be read or an attachment that
// cannot be written; labsim unreachable or reporting an error.
constexpr int kExitUsage = 2;
constexpr int kExitFiles = 4;
constexpr int kExitFailed = 5;

constexpr const char* kUsage =
    "usage: labsim send --control SOCKET --station NAME [--via http|websocket]\n"
    "                   (--xml TEXT | --xml-file FILE) [--wait SECONDS] [--save FOLDER]\n";

// A parsing error that calls for the usage text. The empty message raised for --help prints the
// usage alone, without a "labsim send:" line.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TSendOptions {
  std::string Control;
  std::string Save;
  TCommandOrder Order;
};

// Binary mode keeps the command's bytes unchanged. The std::runtime_error is not an EUsage, so
// RunSendCommand answers exit code 4 for it, not 2.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every option but --help takes a value, so each option consumes the next argument. A later
// --station, --via, --wait or --save overrides an earlier one, but the command may be given only
// once.
TSendOptions ParseSendOptions(const std::vector<std::string>& args) {
  TSendOptions o;
  bool haveCommand = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") throw EUsage("");
    // This test comes before the name is checked, so an unknown option in last place also lands
    // here. For example, ["--station", "a", "--xml"] fails with "unknown option or missing value:
    // --xml".
    if (i + 1 >= args.size()) throw EUsage("unknown option or missing value: " + a);
    const std::string& v = args[++i];
    if (a == "--control") {
      o.Control = v;
    } else if (a == "--station") {
      o.Order.Station = v;
    } else if (a == "--via") {
      const auto via = ParseVia(v);
      if (!via) throw EUsage("--via is http or websocket");
      o.Order.Via = *via;
    } else if (a == "--xml" || a == "--xml-file") {
      if (haveCommand) throw EUsage("give one command: --xml or --xml-file");
      // --xml-file is read right away during parsing, so a missing file stops parsing with exit
      // code 4.
      o.Order.Command = a == "--xml" ? v : ReadFile(v);
      haveCommand = true;
    } else if (a == "--wait") {
      const auto seconds = TryStrToInt(v);
      // A text that TryStrToInt cannot read is refused as well, and so is anything above
      // kMaxCommandWait.
      if (!seconds || *seconds < 1 || *seconds > kMaxCommandWait.count()) {
        throw EUsage("--wait needs a whole number of seconds from 1 to 600");
      }
      o.Order.Wait = std::chrono::seconds(*seconds);
    } else if (a == "--save") {
      o.Save = v;
    } else {
      throw EUsage("unknown option " + a);
    }
  }
  // These checks come after the loop, so the options may be given in any order.
  if (o.Control.empty()) throw EUsage("--control is needed: the socket that labsim was started with");
  if (o.Order.Station.empty()) throw EUsage("--station is needed");
  if (!haveCommand) throw EUsage("--xml or --xml-file is needed");
  return o;
}

// Each order uses one connection: the JSON and a line break are written, then everything up to the
// first line break is read. Read errors go into ec rather than being thrown. A socket closed early
// therefore leaves an empty or partial line, which parses as discarded (not an object) and gives
// "labsim sent no answer".
nlohmann::json Exchange(const std::string& path, const nlohmann::json& order) {
  asio::io_context ioc;
  local::socket socket(ioc);
  try {
    socket.connect(local::endpoint(path));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot reach labsim's control socket " + path + ": " + e.what());
  }
  asio::write(socket, asio::buffer(order.dump() + "\n"));
  asio::streambuf buffer;
  boost::system::error_code ec;
  asio::read_until(socket, buffer, '\n', ec);
  std::istream in(&buffer);
  std::string line;
  std::getline(in, line);
  auto reply = nlohmann::json::parse(line, nullptr, false);
  if (!reply.is_object()) throw std::runtime_error("labsim sent no answer (it may have stopped)");
  return reply;
}

}  // namespace

int RunSendCommand(const std::vector<std::string>& args) {
  TSendOptions options;
  try {
    options = ParseSendOptions(args);
  } catch (const EUsage& e) {
    if (*e.what()) std::cerr << "labsim send: " << e.what() << "\n";
    std::cerr << kUsage;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "labsim send: " << e.what() << "\n";
    return kExitFiles;
  }
  nlohmann::json reply;
  try {
    reply = Exchange(options.Control, OrderToJson(options.Order));
  } catch (const std::exception& e) {
    std::cerr << "labsim send: " << e.what() << "\n";
    return kExitFailed;
  }
  // An "error" member means labsim could not carry the order out; it exits 5, like an unreachable
  // socket.
  if (reply.contains("error")) {
    std::cerr << "labsim send: " << reply.value("error", "") << "\n";
    return kExitFailed;
  }
  const std::string answer = reply.value("answer", "");
  // Only "ws" reads as the websocket; any other value, including a missing one, is printed as
  // HTTP.
  const std::string how = reply.value("transport", "") == "ws" ? "over the websocket" : "over HTTP";
  std::cout << options.Order.Station << " answered " << how << ":\n";
  // "none" means nothing came back within --wait. This counts as an answer and exits 0.
  if (reply.value("answer_code", "") == "none") {
    std::cout << "(no answer within the wait: the station sends nothing back for an empty answer)\n";
    return 0;
  }
  const TReadableAnswer readable = ReadableAnswer(answer);
  std::cout << readable.Text;
  if (readable.Attachments.empty()) return 0;
  // With payloads but no --save, only a hint with their count is printed, and the exit code stays
  // 0.
  if (options.Save.empty()) {
    std::cout << "(give --save FOLDER to keep the " << readable.Attachments.size() << " payload(s) as files)\n";
    return 0;
  }
  try {
    // If a later file fails, the paths already printed stay saved and the exit code is still 4.
    for (const auto& path : SaveAttachments(options.Save, options.Order.Station, readable.Attachments)) {
      std::cout << "saved " << path.string() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "labsim send: " << e.what() << "\n";
    return kExitFiles;
  }
  return 0;
}

}  // namespace kestrum::labsim
