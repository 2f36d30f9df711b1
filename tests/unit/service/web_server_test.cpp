// The command port and the local link: which caller a request comes from
// (listener, method, credentials, query, peer), the stub page, the messenger
// fetch, and the real HTTP servers with a thread per connection.
#include "service/localserver/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/local_link.h"
#include "common/settings.h"
#include "common/utils.h"
#include "service/control/locker.h"
#include "service/control/message_cache.h"
#include "service/localserver/peer_address.h"
#include "service/localserver/ui_module_connector.h"
#include "service/localserver/ui_request.h"
#include "service/serverlink/server_request.h"
#include "platform/listening_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/port_holder.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::PortHolder;
using testing::ScopedPlatform;
using testing::SimActions;
using testing::TempRoot;
using testing::TLogCapture;

TEST(LoopbackPeer, OnlyLoopbackAddressesCount) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.9.8.7", true},
      {"0:0:0:0:0:ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"", false},
      {"localhost", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.5", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"1::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:128.0.0.1", false},
      {"::fffe:127.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
      {"::1%lo", false},
      {"127.0.0.1.5", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.00.0.1", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"127.0.0.1:8087", false},
      {"::1::", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::fffff:127.0.0.1", false},
      {"::ffff:127.0.0.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackPeer(c.address), c.loopback) << c.address;
}

// The link state of a station that is registered or not.
class LinkState : public ILinkState {
 public:
  TBytes Password;
  TBytes ConnectionPassword() override { return Password; }
  std::string PacketId() override { return {}; }
  bool DeliverResponse(std::string_view, std::string) override { return false; }
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.WriteFile("sim/sessions.json", R"([{"id": 2, "domain": "LAB", "user": "alice", "state": "active"}])");
    TUIModuleConnectorContext context;
    context.ProgramPath = root / "opt/kestrum/stationdesk";
    connector = std::make_unique<TUIModuleConnector>(std::move(context));
    connector->UserLogin(2, true);
    TUIRequestContext requests;
    requests.Connector = connector.get();
    requests.Settings = &settings;
    requests.ConsoleLocker = &console;
    uiRequests = std::make_unique<TUIRequestHandler>(std::move(requests));
    serverRequests.SetCommandHandler([this](const pugi::xml_document&, const std::string& text) {
      commands.push_back(text);
      return std::string("<response><result>success</result></response>");
    });
  }

  TWebServerModule& Server(TListenerKind AKind,
                            decltype(TWebServerContext::FetchMessage) AFetch = {}) {
    TWebServerContext context;
    context.Kind = AKind;
    context.ServerRequests = &serverRequests;
    context.UIRequests = uiRequests.get();
    context.FetchMessage = std::move(AFetch);
    context.BindAddress = "127.0.0.1";
    context.Bounds.MaxBody = 64 * 1024;
    context.Bounds.RequestDeadline = std::chrono::seconds(5);
    servers.push_back(std::make_unique<TWebServerModule>(std::move(context)));
    return *servers.back();
  }

  static TWebRequest Request(const std::string& AMethod, bool ACredentials, const std::string& APeer = "127.0.0.1") {
    TWebRequest request;
    request.Method = AMethod;
    request.PeerAddress = APeer;
    request.HasCredentials = ACredentials;
    if (ACredentials) {
      request.User = "KestrumUI";
      request.Password = "2";
    }
    return request;
  }

  TBytes Key() { return *connector->SessionKey(2); }

  TempRoot root;
  ScopedPlatform platform{root};
  TSettings settings;
  TLocker console;
  LinkState link;
  TServerRequestHandler serverRequests{link};
  std::vector<std::string> commands;
  std::unique_ptr<TUIModuleConnector> connector;
  std::unique_ptr<TUIRequestHandler> uiRequests;
  std::vector<std::unique_ptr<TWebServerModule>> servers;
};

TEST_F(WebServerTest, RoutingByListenerMethodCredentialsAndPeer) {
  auto& commandPort = Server(TListenerKind::CommandPort);
  auto& localLink = Server(TListenerKind::LocalLink);
  link.Password = ToBytes("communicate");
  TLogCapture log;

  // Without credentials a POST to the command port is a server command, under
  // the connection password.
  auto request = Request("POST", false, "10.1.2.3");
  request.Body = TCrypto::Encrypt(ToBytes("<command><name>get_mac</name></command>"), link.Password);
  auto response = commandPort.WebServerCommandGet(request);
  EXPECT_EQ(response.Status, 200);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(response.Body), link.Password)),
            "<response><result>success</result></response>");
  EXPECT_TRUE(log.Has("Received web-request"));

  // A browser's plain-text POST fails decryption and gets nothing.
  request.Body = ToBytes("<command><name>shutdown_station</name></command>");
  EXPECT_EQ(commandPort.WebServerCommandGet(request).Body, "");
  EXPECT_EQ(commands.size(), 1u);

  // Without a connection password no command is handled at all.
  link.Password.clear();
  request.Body = TCrypto::Encrypt(ToBytes("<command><name>get_mac</name></command>"), ToBytes("communicate"));
  EXPECT_EQ(commandPort.WebServerCommandGet(request).Body, "");
  EXPECT_EQ(commands.size(), 1u);

  // The local link takes no server command, even from this machine.
  link.Password = ToBytes("communicate");
  request = Request("POST", false);
  request.Body = TCrypto::Encrypt(ToBytes("<command><name>get_mac</name></command>"), link.Password);
  response = localLink.WebServerCommandGet(request);
  EXPECT_EQ(response.Status, 403);
  EXPECT_EQ(response.Body, "");
  EXPECT_EQ(commands.size(), 1u);

  // With credentials on the local link: a UI module's request, decrypted with
  // its session's key.
  request = Request("POST", true);
  request.Body = locallink::EncryptBody(Key(), locallink::GetStatusRequest(17171, 2, 1));
  response = localLink.WebServerCommandGet(request);
  const std::string status = locallink::DecryptBody(Key(), response.Body);
  EXPECT_EQ(status.find("<response key="), 0u) << status;

  // Credentials naming no session, or a session without a key.
  for (const char* password : {"", "abc", "-2", "2x", "77"}) {
    request.Password = password;
    EXPECT_EQ(localLink.WebServerCommandGet(request).Body, "") << password;
  }

  // Credentials on the command port, from this machine or another, or on the
  // local link from another machine: refused, whatever the method.
  log.Clear();
  struct Refused {
    TWebServerModule* server;
    const char* peer;
  };
  for (const Refused& refused : {Refused{&commandPort, "127.0.0.1"}, Refused{&commandPort, "192.168.1.20"},
                                 Refused{&localLink, "192.168.1.20"}}) {
    for (const char* method : {"POST", "GET"}) {
      request = Request(method, true, refused.peer);
      request.Params = {{"12", ""}};
      request.Body = locallink::EncryptBody(Key(), locallink::GetStatusRequest(17172, 2, 1));
      response = refused.server->WebServerCommandGet(request);
      EXPECT_EQ(response.Status, 403) << method << " " << refused.peer;
      EXPECT_EQ(response.Body, "") << method << " " << refused.peer;
    }
  }
  EXPECT_EQ(connector->UIModulePort(), 17171);
  EXPECT_TRUE(log.Has("Request with credentials from 127.0.0.1 refused: not on the local link"));

  // Any other method without credentials: the stub page, with success, on both.
  for (TWebServerModule* server : {&commandPort, &localLink}) {
    for (const char* method : {"GET", "PUT", "DELETE", "OPTIONS"}) {
      log.Clear();
      response = server->WebServerCommandGet(Request(method, false, "10.1.2.3"));
      EXPECT_EQ(response.Status, 200) << method;
      EXPECT_NE(response.Body.find("HTTP Error 400 - Request is badly formed."), std::string::npos) << method;
      EXPECT_TRUE(log.Has(locallink::kStubPageLogLine)) << method;
      EXPECT_TRUE(log.AnyStartsWith("Web request has been processed for ")) << method;
    }
  }
}

TEST_F(WebServerTest, MessengerFetchUnderTheMessengerKey) {
  std::vector<std::string> asked;
  auto& module = Server(TListenerKind::LocalLink,
                        [&](const std::string& id, const std::string&) -> std::optional<TMessengerMessage> {
    asked.push_back(id);
    if (id != "12") return std::nullopt;
    return TMessengerMessage{"Kestrum System", "Lab closes <soon>"};
  });
  const TBytes defaultKey = ToBytes(kDefaultMessengerKey);

  auto request = Request("GET", true);
  request.Params = {{"12", ""}};
  auto response = module.WebServerCommandGet(request);
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(response.Body), defaultKey)),
            "<response><title>Kestrum System</title><message>Lab closes &lt;soon&gt;</message></response>");

  // An unknown id: the encryption of an empty text.
  request.Params = {{"13", ""}};
  response = module.WebServerCommandGet(request);
  EXPECT_EQ(response.Body.size(), 16u);
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(response.Body), defaultKey)), "");

  // Not exactly one parameter: an empty answer, the cache is not asked.
  for (const auto& params :
       std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"12", ""}, {"13", ""}}}) {
    request.Params = params;
    EXPECT_EQ(module.WebServerCommandGet(request).Body, "");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"12", "13"}));

  // The key is a setting of the key store.
  TUtils::WriteRegistryKey("MessengerKey", "{00000000-1111-2222-3333-444444444444}");
  request.Params = {{"12", ""}};
  response = module.WebServerCommandGet(request);
  EXPECT_THROW(TCrypto::Decrypt(ToBytes(response.Body), defaultKey), ECryptoError);
  EXPECT_NO_THROW(TCrypto::Decrypt(ToBytes(response.Body), ToBytes("{00000000-1111-2222-3333-444444444444}")));
}

TEST_F(WebServerTest, AMessageIsFetchedOnceAndOnlyWithItsLaunchSecret) {
  TMessageCache cache(500);
  auto& module = Server(TListenerKind::LocalLink,
                        [&](const std::string& id, const std::string& password) -> std::optional<TMessengerMessage> {
                          const auto message = cache.TakeMessage(id, password);
                          if (!message) return std::nullopt;
                          return TMessengerMessage{message->FTitle, message->FMessage};
                        });
  const TMessageTicket ticket = cache.AddMessage("Kestrum System", "Space Game was stopped");
  const TMessageTicket other = cache.AddMessage("Kestrum System", "another session's");
  const TBytes key = ToBytes(kDefaultMessengerKey);
  const auto fetch = [&](const std::string& APassword, const std::string& APeer = "127.0.0.1") {
    TWebRequest request = Request("GET", true, APeer);
    request.User = std::string(noticelink::kUserName);
    request.Password = APassword;
    request.Params = {{std::to_string(ticket.Id), ""}};
    return module.WebServerCommandGet(request);
  };
  const std::string secret = noticelink::SecretPassword(ticket.Secret);

  // Whoever read the id on the command line but has not the launch's secret gets
  // what an unknown id gets; a peer off the machine is not answered at all.
  struct Refused {
    const char* Name;
    std::string Password;
    std::string Peer;
    int Status;
  };
  for (const Refused& c : {Refused{"no password", "", "127.0.0.1", 200},
                           Refused{"another launch's secret", noticelink::SecretPassword(other.Secret), "127.0.0.1", 200},
                           Refused{"the session id", "2", "127.0.0.1", 200},
                           Refused{"one digit off", secret.substr(0, 31) + (secret[31] == '0' ? "1" : "0"), "127.0.0.1", 200},
                           Refused{"the right secret from afar", secret, "10.0.0.9", 403}}) {
    const TWebResponse response = fetch(c.Password, c.Peer);
    EXPECT_EQ(response.Status, c.Status) << c.Name;
    if (c.Status == 200) {
      EXPECT_EQ(response.Body.size(), 16u) << c.Name;
      EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(response.Body), key)), "") << c.Name;
    }
  }
  // None of that took the message: the messenger it was meant for gets it, once.
  TWebResponse response = fetch(secret);
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(response.Body), key)),
            "<response><title>Kestrum System</title><message>Space Game was stopped</message></response>");
  response = fetch(secret);
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(response.Body), key)), "");
  EXPECT_EQ(cache.Count(), 1u);
}

TEST_F(WebServerTest, RealServersOnLoopbackWithAThreadPerConnection) {
  auto& localLink = Server(TListenerKind::LocalLink);
  ASSERT_TRUE(localLink.Start(0));
  ASSERT_TRUE(localLink.Active());
  const int port = localLink.Port();
  ASSERT_GT(port, 0);

  // A client that connects and sends nothing holds only its own thread.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(3));
  client.set_basic_auth("KestrumUI", "2");
  // A request of the link larger than the form bodies the library would decode.
  const TBytes body = locallink::EncryptBody(
      Key(), locallink::GetStatusRequest(17222, 2, 1) + "<!--" + std::string(20 * 1024, 'x') + "-->");
  auto result = client.Post("/", std::string(body.begin(), body.end()), std::string(locallink::kContentType));
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), locallink::kContentType);
  const std::string status = locallink::DecryptBody(Key(), result->body);
  EXPECT_NE(status.find("<lock_status>0</lock_status>"), std::string::npos) << status;
  EXPECT_EQ(connector->UIModulePort(), 17222);

  // The messenger's fetch: the whole query is the message id.
  result = client.Get("/?12");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body.size(), 16u);
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(ToBytes(result->body), ToBytes(kDefaultMessengerKey))), "");

  // The command port: the stub page, a server command, and a body over the
  // limit refused before it is handled.
  auto& commandPort = Server(TListenerKind::CommandPort);
  ASSERT_TRUE(commandPort.Start(0));
  httplib::Client browser("127.0.0.1", commandPort.Port());
  result = browser.Get("/");
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find("Bad request"), std::string::npos);
  link.Password = ToBytes("communicate");
  const TBytes command = TCrypto::Encrypt(ToBytes("<command><name>get_mac</name></command>"), link.Password);
  result = browser.Post("/", std::string(command.begin(), command.end()), std::string(locallink::kContentType));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(commands.size(), 1u);
  result = browser.Post("/", std::string(128 * 1024, 'x'), std::string(locallink::kContentType));
  EXPECT_TRUE(!result || result->status == 413);
  EXPECT_EQ(commands.size(), 1u);

  ::close(idle);
  localLink.Stop();
  EXPECT_FALSE(localLink.Active());
  EXPECT_EQ(localLink.Port(), 0);
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/"));
}

TEST_F(WebServerTest, APortInUseIsReportedAndTheServiceGoesOn) {
  auto& first = Server(TListenerKind::CommandPort);
  ASSERT_TRUE(first.Start(0));
  TWebServerContext context;
  context.ServerRequests = &serverRequests;
  context.UIRequests = uiRequests.get();
  context.BindAddress = "127.0.0.1";
  TWebServerModule second(std::move(context));
  TLogCapture log;
  EXPECT_FALSE(second.Start(first.Port()));
  EXPECT_FALSE(second.Active());
  EXPECT_TRUE(log.AnyStartsWith("Error launching the web-server. The reason is "));
  EXPECT_FALSE(second.Start(70000));
  second.Stop();                // harmless when it never ran
  EXPECT_TRUE(first.Start(0));  // already running: nothing changes
}

TEST_F(WebServerTest, TheCommandPortsSocketIsHandedToTheServiceManager) {
  PortHolder free;
  const int port = free.Port();
  free.Release();
  TWebServerContext context;
  context.ServerRequests = &serverRequests;
  context.BindAddress = "127.0.0.1";
  context.KeptSocketName = "command-port";
  TWebServerModule commandPort(context);
  ASSERT_TRUE(commandPort.Start(port));
  // A port the system picks anew at each start is kept by nobody.
  TWebServerModule anyPort(context);
  ASSERT_TRUE(anyPort.Start(0));
  ASSERT_TRUE(Server(TListenerKind::LocalLink).Start(0));
  const auto kept = SimActions(root, "keep_listener");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].value("name", ""), "command-port");
  EXPECT_EQ(kept[0].value("port", 0), port);
}

// The service after a restart, in a child process: the socket the service
// manager kept is on descriptor 3 (systemd's hand-over), while this process
// still holds it, so that no bind could get the port, and holds it on after
// the child's stop. The child's exit code says what it found.
TEST(WebServerKeptSocket, ARestartedCommandPortListensOnTheKeptSocket) {
  platform::TLoopbackListener kept;
  const pid_t child = fork();
  if (child == 0) {
    TempRoot root;
    ScopedPlatform backend(root, "linux");
    if (dup2(kept.Descriptor(), 3) != 3) _exit(10);
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", "command-port", 1);
    unsetenv("NOTIFY_SOCKET");
    LinkState link;
    TServerRequestHandler serverRequests{link};
    TWebServerContext context;
    context.ServerRequests = &serverRequests;
    context.BindAddress = "127.0.0.1";
    context.KeptSocketName = "command-port";
    int code = 0;
    {
      TWebServerModule commandPort(context);
      if (!commandPort.Start(kept.Port())) {
        code = 11;
      } else {
        httplib::Client client("127.0.0.1", kept.Port());
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const auto page = client.Get("/");
        if (!page || page->status != 200) code = 12;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: did not listen; 12: no stub page";
  // The child's stop left the socket listening for the service manager (here,
  // this process), ready for the start after.
  EXPECT_EQ(platform::ListeningTcpPort(kept.Descriptor()), kept.Port());
}

}  // namespace
}  // namespace kestrum
