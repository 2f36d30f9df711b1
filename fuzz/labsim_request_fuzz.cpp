// labsim's side of a connection: the request head it reads first (a websocket
// upgrade or not), the HTTP request as its front parses and routes it, and a
// websocket message of a station, each handed to the protocol as labsim does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "fuzz/fuzz_support.h"
#include "tools/labsim/http_link.h"
#include "tools/labsim/lab_protocol.h"
#include "tools/labsim/wire.h"

namespace {

using namespace kestrum;
using namespace kestrum::labsim;

// A connection's bytes held in memory; what labsim writes back is dropped.
class TMemoryStream final : public httplib::Stream {
 public:
  explicit TMemoryStream(std::string_view ABytes) : FBytes(ABytes) {}
  bool is_readable() const override { return FOffset < FBytes.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t count = std::min(size, FBytes.size() - FOffset);
    std::copy_n(FBytes.data() + FOffset, count, ptr);
    FOffset += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return -1; }
  bool WaitReadable(std::chrono::milliseconds) const { return is_readable(); }

 private:
  std::string_view FBytes;
  std::size_t FOffset = 0;
};

struct TLab {
  std::ostringstream LogText;
  TExchangeLog Log{LogText};
  TScenarioSource Scenarios{""};
  TBytes Secret = SecretFromPassword("lab secret");
  TLabProtocol Protocol{Secret, "/kestrum", Scenarios, Log};
  THttpFront Front{Protocol, THttpOptions{}};

  TLab() {
    Scenarios.Load();
    // A registered station, so that requests naming it get past "unknown station".
    const std::string token = EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes("417209"), Secret)));
    Protocol.HandleHttp({"GET", "HTTP/1.0", "/kestrum/guard",
                         "register_me=" + token + "&f=13&platform=Win32NT&guard_port=17300&hostname=LAB-07"
                         "&mac=00:1A:2B:3C:4D:5E",
                         "127.0.0.1", ""});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::PrepareProcess();
  static TLab lab;
  // The exchange log of a long run is not kept.
  lab.LogText.str({});
  const std::string_view bytes = fuzz::AsText(AData, ASize);
  const TRequestHead head = ParseRequestHead(std::string(bytes));
  const std::string path = PercentDecode(head.Target.substr(0, head.Target.find('?'))).value_or("");
  if (head.WebsocketUpgrade && lab.Protocol.IsWebsocketPath(path)) {
    const std::size_t q = head.Target.find('?');
    lab.Protocol.AcceptWebsocket(q == std::string::npos ? "" : head.Target.substr(q + 1));
  } else {
    TMemoryStream stream(bytes);
    lab.Front.Serve(stream);
  }
  lab.Protocol.HandleWsMessage("LAB-07", TBytes(AData, AData + ASize));
  return 0;
}
