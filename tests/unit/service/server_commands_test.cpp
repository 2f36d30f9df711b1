// The lab server's command catalogue against a recording context: what each
// command reads, what it asks the station to do, and the answer it writes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/date_time.h"
#include "service/localserver/server_commands.h"

namespace kestrum {
namespace {

// Builds a process record as the station's process list would give it. The description goes into
// FName, and version and company are fixed, so a template of "*" for each fits every process. The
// expected answers show how FName is used: a warning names "Image editor" for pid 10, but
// "nethack" for pid 11, which has no description and is named from its path.
TProcessInfo Process(std::uint32_t APid, std::uint32_t ASession, const std::string& APath,
                     const std::string& ADescription = "") {
  TProcessInfo process;
  process.FPId = APid;
  process.FSessionId = ASession;
  process.FProcessPath = APath;
  process.FName = ADescription;
  process.FVersion = "1.2";
  process.FCompanyName = "Maker";
  return process;
}

// A station whose effects are written down as lines.
class RecordingStation {
 public:
  // Every effect, in the order it happened. Tests compare the whole vector, so an extra or
  // reordered call fails them.
  std::vector<std::string> Calls;
  // Copied into the context when Context() is called, unlike the fields below, which the lambdas
  // read at call time. It must therefore be set before Run.
  bool MultiSession = false;
  // PacketVersion reports this. In the version test, "2.2", "2.3" and "3.0" bring a client_time
  // element, while "2.0", "2.1", "2.10", "1.0" and "" do not.
  std::string Version = "2.0";
  // An empty name means nobody is logged on, and logout_station then fails without calling
  // LogOffConsole.
  std::string User = "LAB\\alice";
  bool UserPresent = true;
  // The result of every power and logoff callback; each of them records its call first either way.
  bool PowerAllowed = true;
  bool UIScreenshotWorks = true;
  // The service's own capture, returned as is. Base64 of these three bytes is "R0lG", which the
  // fallback test expects; reset() makes the capture yield nothing.
  std::optional<TBytes> OwnPicture = TBytes{'G', 'I', 'F'};
  // Pids 10 and 12 are in session 2 and pid 11 is in session 3. Pids 11 and 12 share a path, so a
  // path template can fit more than one process.
  std::vector<TProcessInfo> Processes = {Process(10, 2, "/usr/bin/gimp", "Image editor"),
                                         Process(11, 3, "/usr/games/nethack"), Process(12, 2, "/usr/games/nethack")};
  // Pids whose ProcessTerminate returns false. The kill is recorded all the same.
  std::set<std::uint32_t> Unstoppable;
  // Sessions by host name. FindSession searches it by value for an id and by key for a name.
  std::map<std::string, std::uint32_t> Hosts = {{"host-2", 2}, {"host-3", 3}};
  // Held fixed so that expiry checks do not depend on the clock. The catalogue expects the 2099
  // expiry to still show and the 2020 one to be dropped.
  TDateTime Now = 46000.5;  // a fixed universal moment
  bool LogsComplete = true;
  bool RemoteLoginWorks = true;

  // Returns a fresh context whose lambdas capture this. The station must therefore outlive any
  // TServerCommands built from it, as Run and the raising test ensure.
  TServerCommandContext Context() {
    TServerCommandContext c;
    c.MultiSession = MultiSession;
    c.PacketVersion = [this] { return Version; };
    // The comma expression records the call and discards Record's 0, so the lambda returns
    // PowerAllowed.
    c.ShutdownComputer = [this] { return Record("shutdown"), PowerAllowed; };
    c.RestartComputer = [this] { return Record("restart"), PowerAllowed; };
    c.LogOffSession = [this](std::uint32_t s) { return Record(fmt::format("logoff {}", s)), PowerAllowed; };
    c.LogOffConsole = [this] { return Record("logoff console"), PowerAllowed; };
    c.LoggedInUserName = [this] { return User; };
    // A positive SessionId wins and must be one of the Hosts ids; otherwise the hostname is looked
    // up. For example, session_id 3 with host-2 gives 3. Session 0, or an unreadable "x", falls
    // through to the name, and "nowhere" finds nothing.
    c.FindSession = [this](const TCommandTarget& t) -> std::optional<std::uint32_t> {
      if (t.SessionId > 0) {
        for (const auto& [host, id] : Hosts) {
          if (id == static_cast<std::uint32_t>(t.SessionId)) return id;
        }
        return std::nullopt;
      }
      const auto found = Hosts.find(t.Hostname);
      if (found == Hosts.end()) return std::nullopt;
      return found->second;
    };
    c.InteractiveUserPresent = [this] { return UserPresent; };
    // Records the size, whether the native size was asked for, the stamp and the session. The
    // picture is filled with 'P','N','G' (base64 "UE5H") only when UIScreenshotWorks is set, and
    // the same flag is returned.
    c.UIScreenshot = [this](int w, int h, bool native, const std::string& stamp, const TCommandTarget& t,
                            TBytes& picture) {
      Record(fmt::format("ui screenshot {}x{} native={} stamp={} session={}", w, h, native, stamp, t.SessionId));
      if (UIScreenshotWorks) picture = {'P', 'N', 'G'};
      return UIScreenshotWorks;
    };
    // Records the request, including the packet version handed to it, and returns OwnPicture
    // whether or not it holds a value.
    c.OwnScreenshot = [this](int w, int h, const std::string& version, const std::string& stamp) {
      Record(fmt::format("own screenshot {}x{} version={} stamp={}", w, h, version, stamp));
      return OwnPicture;
    };
    c.CustomAuthentication = [] { return false; };
    c.SessionLimitEnabled = [] { return false; };
    c.ShowMessage = [this](const std::string& text, const std::string& title, const TCommandTarget& t) {
      Record(fmt::format("message [{}] {} session={} host={}", title, text, t.SessionId, t.Hostname));
    };
    c.SendEmergencyMessage = [this](const std::string& text, const std::string&, const TCommandTarget&,
                                    TDateTime expires, const std::string& id) {
      // Only the sign of the expiry is recorded: "set" for a positive time, "never" otherwise.
      Record(fmt::format("emergency {} id={} expires={}", text, id, expires > 0 ? "set" : "never"));
      return true;
    };
    c.CancelEmergencyMessage = [this](const std::string& id, const TCommandTarget&) { Record("cancel " + id); };
    c.MessageLogout = [this](const std::string& text, const TCommandTarget& t) {
      return Record(fmt::format("message logout {} session={}", text, t.SessionId)), true;
    };
    c.NowUtc = [this] { return Now; };
    c.GetProcessList = [this] { return Processes; };
    c.ProcessTerminate = [this](const TProcessInfo& p) {
      Record(fmt::format("kill {}", p.FPId));
      return Unstoppable.count(p.FPId) == 0;
    };
    c.SetLogLevel = [this](int level) { Record(fmt::format("log level {}", level)); };
    c.ComputerInfo = [] { return std::string("Computer: LAB-07"); };
    c.DiskVideocardInfo = []() -> std::optional<std::string> { return std::string("Disk: 1 TB"); };
    c.PciMacAddresses = [] { return std::vector<std::string>{"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"}; };
    c.ServerMacAddress = [] { return std::string("00:1A:2B:3C:4D:5E"); };
    // The out-parameter reports whether every log made it into the archive. The archive bytes
    // 'P','K' (base64 "UEs=") come back either way.
    c.ClientLogs = [this](bool& complete) {
      complete = LogsComplete;
      return TBytes{'P', 'K'};
    };
    c.RemoteLogin = [this](const std::string& login, bool forced) {
      return Record(fmt::format("remote login {} forced={}", login, forced)), RemoteLoginWorks;
    };
    // Records the lock_status text of the control state it is given, so the case shows which
    // element was passed on.
    c.ApplyControlState = [this](const pugi::xml_node& state) {
      Record(std::string("control state ") + state.child("lock_status").text().get());
    };
    // Appends an empty active_state. The set_state answers show where the commands place it: after
    // result for set_state, inside it for set_state_ts.
    c.CollectActiveState = [](pugi::xml_node parent) { parent.append_child("active_state"); };
    // The init-capture copies the FindSession function. Capturing c by reference would dangle once
    // c is returned by value. The call records the session and status only when the target
    // resolves, and returns false otherwise.
    c.SetSessionLocked = [this, find = c.FindSession](const TCommandTarget& t, TLockedStatus status) {
      const auto session = find(t);
      if (!session) return false;
      return Record(fmt::format("session {} lock {}", *session, static_cast<int>(status))), true;
    };
    return c;
  }

  // Runs one command document and answers its answer.
  std::string Run(const std::string& ARequest) {
    // A document that does not parse fails the test here but is still handed on, empty.
    pugi::xml_document request;
    EXPECT_TRUE(request.load_string(ARequest.c_str())) << ARequest;
    // A new TServerCommands on each run, so flags changed between runs take effect. Only Calls
    // carries over.
    TServerCommands commands(Context());
    return commands.Handle(request);
  }

 private:
  // Returns an int, so the lambdas above can record a call on the left of a comma and return their
  // own value.
  int Record(const std::string& ALine) {
    Calls.push_back(ALine);
    return 0;
  }
};

// One row of the catalogue: the request, the exact answer text, and the calls it must cause, in
// order.
struct CatalogueCase {
  const char* Title;
  const char* Request;
  std::string Answer;
  std::vector<std::string> Calls;
};

// Single-session station, version 2.0 (no client time).
TEST(ServerCommandsTest, TheCatalogueOnASingleSessionStation) {
  // The computer info and the disk and video card info, joined by a blank line and base64-encoded.
  const std::string kB64Info = TBase64::EncodeBase64(std::string_view("Computer: LAB-07\n\nDisk: 1 TB"));
  // With no session_id, targets carry session -1. On this single-session station, logout_station
  // with session_id 3 still logs off the console. Screenshots with no width, or a width of 0, are
  // asked at 0x0 with native set.
  const std::vector<CatalogueCase> cases = {
      {"shutdown", "<command id='7'><name>shutdown_station</name></command>",
       "<response id=\"7\"><result>success</result></response>", {"shutdown"}},
      {"restart", "<command><name>restart_station</name></command>", "<response><result>success</result></response>",
       {"restart"}},
      {"logout of the console's user", "<command><name>logout_station</name><session_id>3</session_id></command>",
       "<response><result>success</result></response>", {"logoff console"}},
      {"screenshot from the UI module",
       "<command><name>get_screen_shot</name><width>640</width><height>480</height><stamp><text>T</text></stamp>"
       "</command>",
       "<response><result>success</result><screen_shot>UE5H</screen_shot></response>",
       {"ui screenshot 640x480 native=false stamp=T session=-1"}},
      {"screenshot without a size asks for the native one",
       "<command><name>get_screen_shot</name><height>480</height></command>",
       "<response><result>success</result><screen_shot>UE5H</screen_shot></response>",
       {"ui screenshot 0x0 native=true stamp= session=-1"}},
      {"screenshot of width 0 is the native one", "<command><name>get_screen_shot</name><width>0</width>"
       "<height>480</height></command>",
       "<response><result>success</result><screen_shot>UE5H</screen_shot></response>",
       {"ui screenshot 0x0 native=true stamp= session=-1"}},
      {"plain message", "<command><name>show_message</name><message>Hello</message></command>",
       "<response><result>success</result></response>", {"message [Kestrum System] Hello session=-1 host="}},
      {"emergency message",
       "<command><name>show_message</name><emergency>true</emergency><message>Fire</message><id>m1</id>"
       "<expires>2099-01-01T10:00:00+02:00</expires></command>",
       "<response><result>success</result></response>", {"emergency Fire id=m1 expires=set"}},
      {"expired emergency message shows nothing",
       "<command><name>show_message</name><emergency>true</emergency><message>Old</message>"
       "<expires>2020-01-01T10:00:00Z</expires></command>",
       "<response><result>success</result></response>", {}},
      {"cancel message answers no result", "<command><name>cancel_message</name><id>m1</id></command>",
       "<response/>", {"cancel m1"}},
      {"log level", "<command><name>set_logging_level</name><logging_level>6</logging_level></command>",
       "<response><result>success</result></response>", {"log level 6"}},
      {"computer info", "<command><name>get_computer_info</name></command>",
       "<response><result>success</result><raw_data>" + kB64Info + "</raw_data></response>", {}},
      {"one MAC", "<command><name>get_mac</name><cm>1</cm></command>",
       "<response><result>success</result><raw_data>00:1A:2B:3C:4D:5E</raw_data></response>", {}},
      {"all MACs", "<command><name>get_mac</name><cm>2</cm></command>",
       "<response><result>success</result><raw_data>00:1A:2B:3C:4D:5E\r\n00:1A:2B:3C:4D:5F\r\n</raw_data>"
       "</response>",
       {}},
      {"client log", "<command><name>get_client_log</name></command>",
       "<response><result>success</result><raw_data>UEs=</raw_data></response>", {}},
      {"stop processes by id",
       "<command><name>shutdown_process</name><process><process_id>10</process_id></process>"
       "<process><process_id>11</process_id></process></command>",
       "<response><result>success</result></response>",
       {"message [Kestrum System] Application \"Image editor\" has been shut down by Administrator session=-1 host=",
        "kill 10", "message [Kestrum System] Application \"nethack\" has been shut down by Administrator "
        "session=-1 host=", "kill 11"}},
      {"stop a process that does not run", "<command><name>shutdown_process</name><process><process_id>99"
       "</process_id></process></command>",
       "<response><result>failure</result></response>", {}},
      {"message logout", "<command><name>message_logout</name><message>Bye</message></command>",
       "<response><result>success</result></response>", {"message logout Bye session=-1"}},
      {"remote login", "<command><name>remote_login</name><login forced='true'>bob</login></command>",
       "<response><result>success</result></response>", {"remote login bob forced=true"}},
      {"set_state applies the control state and answers the active state",
       "<command><name>set_state</name><control_state><lock_status>locked</lock_status></control_state></command>",
       "<response><active_state/></response>", {"control state locked"}},
      {"set_state without a control state", "<command><name>set_state</name></command>", "<response/>", {}},
      {"set_state_ts is for multi-session stations",
       "<command><name>set_state_ts</name><lock_status>locked</lock_status></command>",
       "<response><result>failure<active_state/></result></response>", {}},
      {"an unknown command adds nothing", "<command id='x'><name>make_coffee</name></command>",
       "<response id=\"x\"/>", {}},
  };
  // A fresh station for each case, so its Calls hold only that case's effects.
  for (const auto& c : cases) {
    RecordingStation station;
    EXPECT_EQ(station.Run(c.Request), c.Answer) << c.Title;
    EXPECT_EQ(station.Calls, c.Calls) << c.Title;
  }
}

// These commands answer "fail", while others answer "failure". The expected text is exact, so each
// case spells out its own word.
TEST(ServerCommandsTest, FailuresAreNeverAnsweredSuccess) {
  {
    RecordingStation station;
    station.PowerAllowed = false;
    EXPECT_EQ(station.Run("<command><name>shutdown_station</name></command>"),
              "<response><result>fail</result></response>");
    EXPECT_EQ(station.Run("<command><name>logout_station</name></command>"),
              "<response><result>fail</result></response>");
  }
  {
    // Nobody logged on: nothing to log off.
    RecordingStation station;
    station.User.clear();
    EXPECT_EQ(station.Run("<command><name>logout_station</name></command>"),
              "<response><result>fail</result></response>");
    EXPECT_TRUE(station.Calls.empty());
  }
  {
    // A log left out of the archive: the archive still comes, the result says so.
    RecordingStation station;
    // Incomplete logs give "failure" while the archive is still sent as raw_data.
    station.LogsComplete = false;
    EXPECT_EQ(station.Run("<command><name>get_client_log</name></command>"),
              "<response><result>failure</result><raw_data>UEs=</raw_data></response>");
  }
  {
    // No UI module picture and no capture of its own: no picture, a failure.
    RecordingStation station;
    // With both the UI picture and the own capture failing, the answer is a failure with no
    // screen_shot element.
    station.UIScreenshotWorks = false;
    station.OwnPicture.reset();
    EXPECT_EQ(station.Run("<command><name>get_screen_shot</name></command>"),
              "<response><result>failure</result></response>");
  }
  {
    RecordingStation station;
    station.RemoteLoginWorks = false;
    EXPECT_EQ(station.Run("<command><name>remote_login</name><login>bob</login></command>"),
              "<response><result>fail</result></response>");
    // The login element has no forced attribute here, so forced is false.
    EXPECT_EQ(station.Calls, std::vector<std::string>{"remote login bob forced=false"});
  }
}

// When the UI module fails, the own capture is asked with the same 320x200, the stamp "S" and the
// packet version "2.0". Its bytes come back as "R0lG".
TEST(ServerCommandsTest, TheUIModulesEmptyOrFailedPictureFallsBackToTheServicesOwn) {
  RecordingStation station;
  station.UIScreenshotWorks = false;
  EXPECT_EQ(station.Run("<command><name>get_screen_shot</name><width>320</width><height>200</height>"
                        "<stamp><text>S</text></stamp></command>"),
            "<response><result>success</result><screen_shot>R0lG</screen_shot></response>");
  EXPECT_EQ(station.Calls.back(), "own screenshot 320x200 version=2.0 stamp=S");
  // Nobody at the screen: the UI module is not asked at all.
  RecordingStation empty;
  // With no user present, UIScreenshot is never called. Only the own capture, at 0x0, is recorded.
  empty.UserPresent = false;
  empty.Run("<command><name>get_screen_shot</name></command>");
  EXPECT_EQ(empty.Calls, std::vector<std::string>{"own screenshot 0x0 version=2.0 stamp="});
}

// Adds pid 13 in session 2, so "*nethack" fits pids 11, 12 and 13. Pid 11 is warned and its kill
// fails. Pids 12 and 13 are then only warned, with no kill, and the answer is a failure.
TEST(ServerCommandsTest, StoppingByTemplateWarnsEveryFittingProcessAndStopsUntilTheFirstFailure) {
  RecordingStation station;
  station.Processes.push_back(Process(13, 2, "/usr/games/nethack"));
  station.Unstoppable = {11};
  const std::string answer = station.Run(
      "<command><name>shutdown_app</name><application id='5'><path>*nethack</path><company>*</company>"
      "<version>*</version><name>*</name></application></command>");
  EXPECT_EQ(answer, "<response><result>failure</result></response>");
  const std::string warning =
      "message [Kestrum System] Application \"nethack\" has been shut down by Administrator session=-1 host=";
  EXPECT_EQ(station.Calls, (std::vector<std::string>{warning, "kill 11", warning, warning}));
}

// As texts, "2.10" sorts before "2.2", so it gets no client_time, and neither does the empty
// version. Where the time comes, it is the first child of response and is 19 characters long.
TEST(ServerCommandsTest, TheClientTimeComesWithVersionsFromTwoPointTwoComparedAsTexts) {
  const std::vector<std::pair<std::string, bool>> versions = {
      {"2.2", true}, {"2.3", true}, {"3.0", true}, {"2.10", false}, {"2.1", false}, {"1.0", false}, {"", false}};
  for (const auto& [version, hasTime] : versions) {
    RecordingStation station;
    station.Version = version;
    pugi::xml_document answer;
    ASSERT_TRUE(answer.load_string(station.Run("<command><name>restart_station</name></command>").c_str()));
    const pugi::xml_node first = answer.child("response").first_child();
    EXPECT_EQ(std::string(first.name()) == "client_time", hasTime) << version;
    if (hasTime) {
      EXPECT_EQ(std::string(first.text().get()).size(), 19u) << first.text().get();
    }
  }
}

// Each addressing is run against a multi-session station that logs off a session rather than the
// console. An address that resolves to no session records nothing and answers "fail".
TEST(ServerCommandsTest, AMultiSessionStationAddressesTheSessionByIdBeforeTheHostName) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"<session_id>3</session_id><hostname>host-2</hostname>", {"logoff 3"}},
      {"<hostname>host-2</hostname>", {"logoff 2"}},
      {"<session_id>0</session_id><hostname>host-3</hostname>", {"logoff 3"}},
      {"<session_id>x</session_id><hostname>host-2</hostname>", {"logoff 2"}},
      {"<hostname>nowhere</hostname>", {}},
  };
  for (const auto& [addressing, calls] : cases) {
    RecordingStation station;
    station.MultiSession = true;
    const std::string answer = station.Run("<command><name>logout_station</name>" + addressing + "</command>");
    EXPECT_EQ(station.Calls, calls) << addressing;
    EXPECT_EQ(answer, calls.empty() ? "<response><result>fail</result></response>"
                                    : "<response><result>success</result></response>")
        << addressing;
  }
}

// Only session 2's pids, 10 and 12, are listed. Each process starts with a name taken from its
// path ("gimp" for /usr/bin/gimp), and its description goes to product_name.
TEST(ServerCommandsTest, ASessionsProcessesAreListedAndStoppedOnlyInThatSession) {
  RecordingStation station;
  station.MultiSession = true;
  pugi::xml_document list;
  ASSERT_TRUE(list.load_string(
      station.Run("<command><name>get_all_active_processes</name><session_id>2</session_id></command>").c_str()));
  std::vector<std::string> ids;
  for (const auto& process : list.child("response").child("process_list").children("process")) {
    ids.push_back(process.child("process_id").text().get());
    EXPECT_EQ(std::string(process.first_child().name()), "name");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "12"}));
  const auto first = list.child("response").child("process_list").child("process");
  EXPECT_EQ(std::string(first.child("name").text().get()), "gimp");
  EXPECT_EQ(std::string(first.child("product_name").text().get()), "Image editor");

  // Process 11 is session 3's: not touched, and the answer is a failure even
  // though the one after it was stopped.
  const std::string answer =
      station.Run("<command><name>shutdown_process</name><session_id>2</session_id><process><process_id>11"
                  "</process_id></process><process><process_id>12</process_id></process></command>");
  // Pid 11 belongs to session 3, so it is skipped without a kill and turns the answer into a
  // failure, while pid 12 after it is still stopped.
  EXPECT_EQ(answer, "<response><result>failure</result></response>");
  EXPECT_EQ(station.Calls.back(), "kill 12");
  EXPECT_EQ(std::count(station.Calls.begin(), station.Calls.end(), "kill 11"), 0);

  // An unknown session lists nothing.
  pugi::xml_document none;
  ASSERT_TRUE(none.load_string(
      station.Run("<command><name>get_all_active_processes</name><hostname>nowhere</hostname></command>").c_str()));
  // The unknown host gives an empty process_list rather than an error.
  EXPECT_FALSE(none.child("response").child("process_list").child("process"));
}

TEST(ServerCommandsTest, SetStateTsLocksTheAddressedSessionAndAnswersTheActiveStateInsideTheResult) {
  RecordingStation station;
  station.MultiSession = true;
  EXPECT_EQ(station.Run("<command><name>set_state_ts</name><session_id>3</session_id>"
                        "<lock_status>halflocked</lock_status></command>"),
            "<response><result>success<active_state/></result></response>");
  // The lock status is recorded as the enumerator's integer value, so the expectation formats
  // lsHalflocked the same way.
  EXPECT_EQ(station.Calls, std::vector<std::string>{fmt::format("session 3 lock {}", static_cast<int>(lsHalflocked))});
  // Session 9 is not among Hosts, so SetSessionLocked returns false. The active state is still
  // placed inside the failure result.
  EXPECT_EQ(station.Run("<command><name>set_state_ts</name><session_id>9</session_id>"
                        "<lock_status>locked</lock_status></command>"),
            "<response><result>failure<active_state/></result></response>");
}

// A command without its name, without a required child, or with a logging level that is no number,
// raises out of Handle. None of them reaches a station callback first.
TEST(ServerCommandsTest, AMissingRequiredChildRaisesSoTheRequestIsAnsweredWithNothing) {
  for (const char* request : {"<command/>", "<command><name>show_message</name></command>",
                              "<command><name>message_logout</name></command>",
                              "<command><name>remote_login</name></command>",
                              "<command><name>shutdown_app</name></command>",
                              "<command><name>set_logging_level</name></command>",
                              "<command><name>set_logging_level</name><logging_level>six</logging_level></command>"}) {
    RecordingStation station;
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(request));
    TServerCommands commands(station.Context());
    EXPECT_ANY_THROW(commands.Handle(document)) << request;
    EXPECT_TRUE(station.Calls.empty()) << request;
  }
}

// Values are in days, so an offset of -01:30 moves the universal time 1.5/24 of a day later, and
// half a second is 0.5/86400 of a day. A date alone is midnight. February 30, hour 25, words and
// empty text give nothing.
TEST(ServerCommandsTest, IsoExpiryTimesAreReadAsUniversalTime) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1970-01-01T00:00:00Z", 25569.0},
      {"1970-01-01T02:00:00+02:00", 25569.0},
      {"1970-01-01T00:00:00-0130", 25569.0 + 1.5 / 24},
      {"1970-01-02", 25570.0},
      {"1970-01-01T12:00:00.5", 25569.5 + 0.5 / 86400},
      {"1970-02-30T00:00:00Z", std::nullopt},
      {"1970-01-01T25:00:00Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // The comparison allows 1e-9 of a day, which is well under a millisecond.
    const auto value = ReadIso8601Utc(text);
    ASSERT_EQ(value.has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_NEAR(*value, *expected, 1e-9) << text;
    }
  }
}

}  // namespace
}  // namespace kestrum
