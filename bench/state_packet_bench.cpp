// The state packet a multi-session station sends every exchange: built from the
// station's state (its sessions with their user, client and running observed
// applications) and encrypted under the connection password, as the ping loop
// does it. Beside it, the same for a station of one session, and the encryption
// of the 200 sessions' text alone.
//
//   state_packet_bench
//
// BM_StatePacket/200: build + encrypt with 200 remote sessions (goal: below 1 ms).
// BM_StatePacket/1: the same with one session, the floor of the packet's own parts.
// BM_EncryptOnly/200: the encryption of the 200 sessions' packet text alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/crypto.h"
#include "common/settings.h"
#include "service/control/locker.h"
#include "service/serverlink/app_state.h"
#include "service/serverlink/logon_event.h"
#include "service/serverlink/user_cache.h"
#include "service/sessions/user_session.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

const TBytes kConnectionPassword = ToBytes("0123456789ABCDEF0123456789ABCDEF");

// A station of ASessions remote sessions, each with three running observed applications.
class TPacketStation {
 public:
  explicit TPacketStation(int ASessions) {
    std::string sessions = "[";
    for (int i = 0; i < ASessions; ++i) {
      const int id = i + 2;
      if (i > 0) sessions += ",";
      sessions += R"({"id": )" + std::to_string(id) + R"(, "domain": "LAB", "user": "student)" + std::to_string(id) +
                  R"(", "client_host": "PC-)" + std::to_string(id) + R"(", "state": "active"})";
    }
    FRoot.WriteFile("sim/sessions.json", sessions + "]");
    FPlatform = std::make_unique<testing::ScopedPlatform>(FRoot);
    FSessions = std::make_unique<TUserSessionsList>(stTerminalServer, std::chrono::milliseconds(0));
    for (int i = 0; i < ASessions; ++i) {
      const int id = i + 2;
      const TUserSessionPtr session = FSessions->AddUserSession(id, "LAB\\student" + std::to_string(id));
      if (session->Hostname().empty()) throw std::runtime_error("session " + std::to_string(id) + " has no client");
      session->LMData().SetRunningObservedApps({100 + id % 7, 200 + id % 11, 300 + id % 13});
    }
    FUsers = std::make_unique<TUserCache>(true, [](std::string_view AUser) { return "Full " + std::string(AUser); });
    TGuardEventsInfo::TOptions options;
    options.MultiSession = true;
    options.ComputerName = "LAB-07";
    FJournal = std::make_unique<TGuardEventsInfo>(*FUsers, options);
    FSettings.SetPasswordHash("bench");
    TApplicationStateContext context;
    context.Settings = &FSettings;
    context.Journal = FJournal.get();
    context.ConsoleLocker = &FConsole;
    context.Sessions = FSessions.get();
    context.Facts = TStationFacts{.ProgramVersion = "5.2.1.7", .OSVersion = "6.1.0", .Is64BitOS = true,
                                  .RealMultiSession = true, .SupportMultipleSessions = true};
    context.BannerUpdateTime = [] { return std::string("1"); };
    context.InteractiveUserPresent = [] { return true; };
    FState = std::make_unique<TApplicationState>(std::move(context));
    // The server speaks the newest packet version.
    if (!FState->ProcessState("<answer version=\"2.5\"><control_state><lock_status>unlocked</lock_status>"
                              "</control_state></answer>")) {
      throw std::runtime_error("the server's answer was not taken");
    }
  }

  std::string Packet() {
    bool noChange = false;
    return FState->CreateResponse(noChange);
  }

 private:
  testing::TempRoot FRoot;
  std::unique_ptr<testing::ScopedPlatform> FPlatform;
  TSettings FSettings;
  TLocker FConsole{"", {}};
  std::unique_ptr<TUserSessionsList> FSessions;
  std::unique_ptr<TUserCache> FUsers;
  std::unique_ptr<TGuardEventsInfo> FJournal;
  std::unique_ptr<TApplicationState> FState;
};

void BM_StatePacket(benchmark::State& AState) {
  TPacketStation station(static_cast<int>(AState.range(0)));
  std::size_t bytes = 0;
  for (auto _ : AState) {
    const TBytes body = TCrypto::Encrypt(ToBytes(station.Packet()), kConnectionPassword);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  AState.counters["encrypted_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatePacket)->Arg(200)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_EncryptOnly(benchmark::State& AState) {
  TPacketStation station(static_cast<int>(AState.range(0)));
  const TBytes text = ToBytes(station.Packet());
  for (auto _ : AState) benchmark::DoNotOptimize(TCrypto::Encrypt(text, kConnectionPassword).data());
  AState.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_EncryptOnly)->Arg(200)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
