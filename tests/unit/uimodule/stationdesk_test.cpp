// The stationdesk program against a fake service: its start-up request, its
// command server, and its refusals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/local_link.h"
#include "platform/listening_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ChildProcess;
using testing::Descriptor3;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Passed as the program's second argument; it comes back in the Authorization header and the
// session_id of the status request, and in the logoff request.
constexpr std::uint32_t kSessionId = 7;
// Expected both in the program's output and in its log whenever the key on descriptor 3 is missing
// or unusable.
const char* kNoKeyMessage = "StationDesk needs its link key on descriptor 3";

// A port where nothing listens (unless another program takes it meanwhile).
int FreePort() { return platform::TLoopbackListener().Port(); }

// Returns the root element; on a parse failure it records a non-fatal failure showing the text and
// returns pugixml's empty node, whose children and attributes read as empty, so the caller's own
// checks then fail.
pugi::xml_node ParseOrFail(const std::string& AText, pugi::xml_document& ADocument) {
  const auto result = ADocument.load_string(AText.c_str());
  EXPECT_TRUE(result) << AText;
  return ADocument.document_element();
}

// Runs the built stationdesk program as a child process against a recording HTTP server that plays
// the station service, both using one link key; each test gets its own temporary root for the
// program's files and log.
class StationDeskTest : public ::testing::Test {
 protected:
  StationDeskTest() {
    // The directory given as XDG_RUNTIME_DIR, restricted to its owner as that variable's directory
    // is expected to be.
    std::filesystem::create_directories(FRoot / "run");
    std::filesystem::permissions(FRoot / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The state the fake service reports, encrypted with counter 1, unless a test sets another
    // body or a canned answer.
    FStatus.Hostname = "LAB-07";
    FStatus.LockStatus = lsUnlocked;
    FStatus.SettingsXml = "<settings><room_name>R1</room_name></settings>";
    FStatus.UISwitches = {{"loglevel", "6"}};
    // Answer precedence: a canned answer, else a status body set by the test, else the encrypted
    // status built from FStatus.
    FService.SetHandler([this](const testing::TRecordedRequest&) {
      if (auto canned = CannedAnswer()) return *canned;
      const std::string body = StatusBody();
      return testing::TCannedResponse::Bytes(
          body.empty() ? BytesToString(locallink::EncryptBody(FKey, locallink::StatusAnswer(FStatus, 1))) : body);
    });
  }

  // Points the program at the temporary root and the simulated platform, and runs Qt offscreen so
  // no display is needed.
  std::map<std::string, std::string> Environment() const {
    return {{"KESTRUM_ROOT", FRoot.Path()},
            {"KESTRUM_PLATFORM", "sim"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", FRoot / "run"}};
  }

  // The arguments are the service's port and the session id; the key reaches descriptor 3 as AKey
  // provides it, and the program's output is captured in a file under the root.
  std::unique_ptr<ChildProcess> StartDesk(const Descriptor3& AKey, const std::string& AOutput) {
    return std::make_unique<ChildProcess>(
        testing::BuiltProgram("stationdesk"),
        std::vector<std::string>{std::to_string(FService.Port()), std::to_string(kSessionId)}, Environment(),
        FRoot / AOutput, AKey);
  }

  // A pipe on descriptor 3 holding the full link key.
  Descriptor3 KeyPipe() const { return Descriptor3::PipeWith(BytesToString(FKey)); }

  // The port StationDesk reported in its status request; 0 when none came.
  int ReportedPort() {
    // StationDesk's first request is its status request, which carries the port of its command
    // server.
    if (!FService.WaitForRequests(1, 20s)) return 0;
    pugi::xml_document document;
    const auto root = ParseOrFail(locallink::DecryptBody(FKey, FService.Requests().front().Body), document);
    // as_int gives 0 when no port element was sent.
    return root.child("port").text().as_int();
  }

  // One command to StationDesk's server; the decrypted answer.
  std::string Command(int APort, const std::string& ABody) {
    httplib::Client client("127.0.0.1", APort);
    client.set_read_timeout(10s);
    const auto result = client.Post("/", ABody, std::string(locallink::kContentType));
    // A failed connection or a non-200 status gives "no answer", which ResultOf cannot parse, so
    // the case fails visibly.
    if (!result || result->status != 200) return "no answer";
    return locallink::DecryptBody(FKey, result->body);
  }

  // A command as the service seals it, with the next counter.
  std::string Sealed(const std::string& AText, const TBytes& AKey = {}) {
    // Pre-increment: a test's first sealed command carries counter 1 and each later one a higher
    // counter, even when sealed with another key; an empty AKey selects the shared key.
    return BytesToString(locallink::SealCommand(AKey.empty() ? FKey : AKey, ++FCounter, AText));
  }

  std::string CommandText(int APort, const std::string& AText) { return Command(APort, Sealed(AText)); }

  // The program's log under the temporary root; it grows across all runs within one test.
  std::string Log() const { return FRoot.ReadFile("var/lib/Kestrum Inc/Kestrum Guard/Logs/stationdesk.log"); }

  testing::TempRoot FRoot;
  TBytes FKey = locallink::NewLinkKey();
  // Shared by every Sealed call, so the order in which a test seals its commands fixes their
  // counters.
  std::uint64_t FCounter = 0;
  locallink::TStatusAnswer FStatus;
  // The server's threads read it while the test changes it.
  std::string StatusBody() {
    std::lock_guard lock(FStatusLock);
    return FStatusBody;
  }
  void SetStatusBody(std::string ABody) {
    std::lock_guard lock(FStatusLock);
    FStatusBody = std::move(ABody);
  }
  // Copies the answer under the lock, so the handler does not hold the lock while it replies.
  std::optional<testing::TCannedResponse> CannedAnswer() {
    std::lock_guard lock(FStatusLock);
    return FCannedAnswer;
  }
  void SetCannedAnswer(std::optional<testing::TCannedResponse> AAnswer) {
    std::lock_guard lock(FStatusLock);
    FCannedAnswer = std::move(AAnswer);
  }
  // Guards FStatusBody and FCannedAnswer, which the server's handler threads read while the test
  // may change them.
  std::mutex FStatusLock;
  std::string FStatusBody;  // when set, answered instead of the status
  std::optional<testing::TCannedResponse> FCannedAnswer;  // when set, answered instead of anything else
  // Last: its threads, which read the members above, end before those go.
  testing::TRecordingHttpServer FService;
};

// The answer's root must be named response; its result attribute is returned, and it is empty when
// the answer did not parse.
std::string ResultOf(const std::string& AAnswer) {
  pugi::xml_document document;
  const auto root = ParseOrFail(AAnswer, document);
  EXPECT_STREQ(root.name(), "response");
  return root.attribute("result").value();
}

TEST_F(StationDeskTest, AnnouncesItselfAndCarriesOutCommands) {
  auto desk = StartDesk(KeyPipe(), "desk.out");
  const int port = ReportedPort();
  ASSERT_GT(port, 0) << desk->Output();

  // The status request that ReportedPort already waited for.
  const testing::TRecordedRequest request = FService.Requests().front();
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/");
  // Basic credentials with user KestrumUI and the session id as password.
  EXPECT_EQ(request.Header("Authorization"), "Basic " + TBase64::EncodeBase64("KestrumUI:7"));
  EXPECT_EQ(request.Header("Content-Type"), locallink::kContentType);
  pugi::xml_document status;
  const auto root = ParseOrFail(locallink::DecryptBody(FKey, request.Body), status);
  EXPECT_STREQ(root.attribute("name").value(), "get_status");
  EXPECT_EQ(root.child("session_id").text().as_uint(), kSessionId);

  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // A key that differs from the shared one in a single bit, enough for its seal not to hold.
  TBytes otherKey = FKey;
  otherKey[0] ^= 1;
  // Sealed first, so it carries counter 1; banners, unknown and other key then take 2 to 4, and
  // sending it again as "replayed" is refused because 1 is not above the counter already seen.
  const std::string lock = Sealed(locallink::SetLockStatusCommand(lsLocked, 3));
  // Only the lock status command succeeds; every other body is still answered, with result false.
  const Case cases[] = {
      {"lock status", lock, "true"},
      {"banners", Sealed("<command name=\"send_banners\"><banners><banner id=\"A\"/></banners></command>"), "false"},
      {"unknown", Sealed("<command name=\"fly_away\"/>"), "false"},
      {"garbage", BytesToString(locallink::NewLinkKey()) + BytesToString(locallink::NewLinkKey()), "false"},
      {"plain text", "<command name=\"logout\" key=\"1\"></command>", "false"},
      {"other key", Sealed(locallink::LogoutCommand(1), otherKey), "false"},
      {"unsealed", BytesToString(locallink::EncryptBody(FKey, locallink::LogoutCommand(1))), "false"},
      {"replayed", lock, "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultOf(Command(port, c.body)), c.expected) << c.what;
  }

  // A plain GET on the command port gets the stub page instead of a command answer.
  httplib::Client browser("127.0.0.1", port);
  const auto page = browser.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, locallink::StubPage());

  // Each command carried out and each refusal leaves its own line in the log.
  const std::string log = Log();
  EXPECT_NE(log.find("Lock status changed. New value - lsLocked"), std::string::npos);
  EXPECT_NE(log.find("Unknown command fly_away"), std::string::npos);
  // Garbage, plain text and another key's command carry no seal of this key;
  // the lock status again is a replay.
  EXPECT_NE(log.find("Command refused: its seal does not hold"), std::string::npos);
  EXPECT_NE(log.find("Command refused: the command carries no seal"), std::string::npos);
  EXPECT_NE(log.find("Command refused: its counter 1 is not above "), std::string::npos);
  // The line the browser GET above leaves.
  EXPECT_NE(log.find("The stub page has been outfitted to somebody"), std::string::npos);
  // The key never reaches the log.
  EXPECT_EQ(log.find(BytesToString(FKey)), std::string::npos);
  // Still running after all of it.
  EXPECT_FALSE(desk->Wait(0ms).has_value());

  // "logout" answers, then asks the service to log its own session off (its
  // account may not do it itself).
  const std::size_t before = FService.RequestCount();
  // Logout is sealed with the next counter and answers true.
  EXPECT_EQ(ResultOf(CommandText(port, locallink::LogoutCommand(5))), "true");
  // Carrying out logout adds one request to the service: the logoff of this session.
  ASSERT_TRUE(FService.WaitForRequests(before + 1, 10s));
  pugi::xml_document logoff;
  const auto asked = ParseOrFail(locallink::DecryptBody(FKey, FService.Requests().back().Body), logoff);
  EXPECT_STREQ(asked.attribute("name").value(), "logoff_session");
  // The session id comes from the program's command line.
  EXPECT_STREQ(asked.attribute("session_id").value(), "7");
  // Nothing is done on the simulated platform itself; the logoff is left to the service.
  EXPECT_TRUE(FRoot.ReadFile("sim/actions.jsonl").empty());
}

// The fake service holds every request until the test releases it, so StationDesk's start-up
// status request stays unanswered while a command is sent.
TEST_F(StationDeskTest, CommandsAreServedWhileTheServiceIsSlowToAnswer) {
  std::mutex lock;
  std::condition_variable changed;
  std::string pending;
  bool release = false;
  // Built here so the handler only waits and answers.
  const std::string status = BytesToString(locallink::EncryptBody(FKey, locallink::StatusAnswer(FStatus, 1)));
  FService.SetHandler([&](const testing::TRecordedRequest& ARequest) {
    std::unique_lock held(lock);
    pending = ARequest.Body;
    changed.notify_all();
    // The 20 s bound lets the handler answer even if the test fails before releasing it.
    changed.wait_for(held, 20s, [&] { return release; });
    return testing::TCannedResponse::Bytes(status);
  });
  auto desk = StartDesk(KeyPipe(), "desk.out");
  int port = 0;
  {
    std::unique_lock held(lock);
    // The pending request is the status request, and its port is where the command server listens.
    ASSERT_TRUE(changed.wait_for(held, 20s, [&] { return !pending.empty(); })) << desk->Output();
    pugi::xml_document request;
    port = ParseOrFail(locallink::DecryptBody(FKey, pending), request).child("port").text().as_int();
  }
  // The GUI thread waits for the service without freezing: after the start-up
  // wait the command is carried out on it all the same.
  EXPECT_EQ(ResultOf(CommandText(port, locallink::SetLockStatusCommand(lsLocked, 1))), "true")
      << desk->Output() << Log();
  {
    std::lock_guard held(lock);
    // Set under the lock so the waiting handler sees it once woken.
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(FService.WaitForRequests(1, 20s));
  // Init result is logged only once the status answer has arrived.
  EXPECT_TRUE(WaitUntil([&] { return Log().find("Init result") != std::string::npos; }, 20s));
  const std::string log = Log();
  // The lock command's line comes before the Init result line, so it was handled while the status
  // request was still pending.
  EXPECT_LT(log.find("UI Web-server set lock status result lsLocked"), log.find("Init result"));
  EXPECT_FALSE(desk->Wait(0ms).has_value());
  FService.SetResponse(testing::TCannedResponse{});
}

// A listener made here is handed over on descriptor 4; StationDesk must serve on it and report its
// port instead of opening one of its own.
TEST_F(StationDeskTest, ServesOnTheSocketTheServiceHandedOver) {
  platform::TLoopbackListener handed;
  auto desk = StartDesk(KeyPipe().AndFd4(handed.Descriptor()), "desk.out");
  ASSERT_EQ(ReportedPort(), handed.Port()) << desk->Output();
  // A command on the handed-over socket is carried out.
  EXPECT_EQ(ResultOf(CommandText(handed.Port(), locallink::SetLoginStatusCommand(true, 2))), "true");
}

// A closed descriptor, an empty pipe and a ten-byte key each end the program with a non-zero code
// and the same message.
TEST_F(StationDeskTest, RefusesToRunWithoutItsKey) {
  struct Case {
    const char* what;
    Descriptor3 fd3;
  };
  const Case cases[] = {
      {"descriptor closed", Descriptor3::Closed()},
      {"empty pipe", Descriptor3::PipeWith("")},
      {"short key", Descriptor3::PipeWith("0123456789")},
  };
  for (const Case& c : cases) {
    const auto [code, output] = ChildProcess::Run(testing::BuiltProgram("stationdesk"),
                                                  {std::to_string(FService.Port()), std::to_string(kSessionId)},
                                                  Environment(), FRoot / "desk.out", 20s, c.fd3);
    EXPECT_NE(code, 0) << c.what;
    EXPECT_NE(output.find(kNoKeyMessage), std::string::npos) << c.what << ": " << output;
  }
  EXPECT_NE(Log().find(kNoKeyMessage), std::string::npos);
  // The program refuses before it contacts the service at all.
  EXPECT_EQ(FService.RequestCount(), 0u);
}

TEST_F(StationDeskTest, RefusesToRunWithoutItsSessionId) {
  // Only the port is given, with no session id.
  const auto [code, output] = ChildProcess::Run(testing::BuiltProgram("stationdesk"), {std::to_string(FService.Port())},
                                                Environment(), FRoot / "desk.out", 20s, KeyPipe());
  EXPECT_NE(code, 0);
  EXPECT_NE(output.find("session id"), std::string::npos) << output;
}

// A status answer that decrypts but lacks sl_user_checked ends the program with code 5.
TEST_F(StationDeskTest, EndsWhenTheServiceGivesNoUsableState) {
  struct Case {
    const char* what;
    std::string answer;
  };
  const Case cases[] = {
      {"no sl_user_checked",
       BytesToString(locallink::EncryptBody(
           FKey,
           "<response><settings/><banners/><lock_status>0</lock_status><login_status>0</login_status>"
           "<enable_sl>0</enable_sl></response>"))},
  };
  for (const Case& c : cases) {
    // Replaces the status the handler sends for this run.
    SetStatusBody(c.answer);
    const auto [code, output] = ChildProcess::Run(testing::BuiltProgram("stationdesk"),
                                                  {std::to_string(FService.Port()), std::to_string(kSessionId)},
                                                  Environment(), FRoot / "desk.out", 30s, KeyPipe());
    EXPECT_EQ(code, 5) << c.what << ": " << output;
  }
}

// Each way of not reaching the real service ends the program with code 6 and one log line saying
// why: either no answer at all, or an answer that is not this service's answer to this session.
TEST_F(StationDeskTest, EndsWithItsOwnCodeWhenItsServiceIsNotThere) {
  using testing::TCannedResponse;
  const char* kNoAnswer = "The station service does not answer on port ";
  const char* kForeign = "is not the station service's answer to this session";
  TCannedResponse page = TCannedResponse::Bytes("<html><body>Not found</body></html>");
  page.Status = 404;
  page.Reason = "Not Found";
  struct Case {
    const char* what;
    std::optional<TCannedResponse> answer;  // nothing: no program on the port
    const char* message;
  };
  const Case cases[] = {
      {"nothing listens on the port", std::nullopt, kNoAnswer},
      {"the connection closes without an answer", TCannedResponse::WithAction(TCannedResponse::TAction::Close),
       kNoAnswer},
      {"an answer that does not decrypt", TCannedResponse::Bytes("not a cipher text"), kForeign},
      {"an empty answer: a service that did not start this StationDesk", TCannedResponse::Bytes(""), kForeign},
      {"another program's page", page, kForeign},
  };
  // Counts the occurrences of a text in the log, which accumulates over the runs, so each run can
  // be shown to add exactly one.
  const auto logLines = [this](const char* AText) {
    std::size_t count = 0;
    const std::string log = Log();
    for (auto at = log.find(AText); at != std::string::npos; at = log.find(AText, at + 1)) ++count;
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = logLines(c.message);
    // With no canned answer the handler falls back to the status, but it is never contacted,
    // because the program is then given a free port.
    SetCannedAnswer(c.answer);
    const int servicePort = c.answer ? FService.Port() : FreePort();
    const auto [code, output] = ChildProcess::Run(testing::BuiltProgram("stationdesk"),
                                                  {std::to_string(servicePort), std::to_string(kSessionId)},
                                                  Environment(), FRoot / "desk.out", 30s, KeyPipe());
    EXPECT_EQ(code, 6) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_EQ(logLines(c.message), before + 1);
  }
}

// A second StationDesk for the same session ends at once with code 0, no output and no request to
// the service, while the first keeps running.
TEST_F(StationDeskTest, SecondInstanceOfTheSessionEndsAtOnce) {
  auto first = StartDesk(KeyPipe(), "first.out");
  ASSERT_NE(ReportedPort(), 0) << first->Output();
  const auto [code, output] = ChildProcess::Run(testing::BuiltProgram("stationdesk"),
                                                {std::to_string(FService.Port()), std::to_string(kSessionId)},
                                                Environment(), FRoot / "second.out", 20s, KeyPipe());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(FService.RequestCount(), 1u);
  EXPECT_FALSE(first->Wait(0ms).has_value());
}

}  // namespace
}  // namespace kestrum
