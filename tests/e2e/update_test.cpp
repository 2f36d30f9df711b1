// Updates end to end on the simulated station: labsim orders an update over
// HTTPS (a CA of the test's own, which the station trusts through the key
// store); the real service downloads the installer, the simulated service
// manager runs the real install wrapper on it as a transient unit, and the next
// start reports the outcome. The same order over plain HTTP is refused and reported.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"

namespace kestrum {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::LabServer;
using testing::SimActions;
using testing::Station;
using testing::TempRoot;

constexpr const char* kPassword = "lab secret";
constexpr const char* kUpdateFolder = "var/lib/Kestrum Inc/Kestrum Guard/Update/";

json UpdateScenario(const TempRoot& ARoot) {
  json scenario = testing::LockScenario("unlocked");
  scenario["extra_control_state"] = R"(<update id="upd-7" file="kestrum-7.sh"/>)";
  scenario["update_files"] = {{"kestrum-7.sh", ARoot / "lab/kestrum-7.sh"}};
  return scenario;
}

// Whether a state packet labsim received carries this update event.
bool Reported(const LabServer& ALab, const std::string& AEvent) {
  for (const json& line : ALab.Lines("state")) {
    if (line.value("request", "").find(AEvent) != std::string::npos) return true;
  }
  return false;
}

TEST(Updates, AnOrderOverHttpsIsDownloadedRunByTheWrapperAndReportedAtTheNextStart) {
  TempRoot root;
  const auto certificates = testing::MakeTestCertificates(root.Path());
  root.WriteFile("lab/kestrum-7.sh", "echo upd-7 > \"$KESTRUM_ROOT/installed.txt\"\n");
  LabServer lab(root, kPassword, UpdateScenario(root),
                LabServer::TTls{certificates.CertificateFile, certificates.KeyFile});
  const std::string keyStore = "\"ServerCAFile\"=\"" + certificates.CaFile + "\"\n";
  {
    Station station(root, lab.TlsContextUrl(), kPassword, R"({"computer_name": "LAB-07"})", {}, keyStore);
    // The thread waits 15 s before it downloads.
    ASSERT_TRUE(testing::WaitUntil([&] { return root.Exists(std::string(kUpdateFolder) + "kestrum-7.ok"); },
                                   seconds(60)))
        << station.Log() << root.ReadFile("sim/actions.jsonl");
    EXPECT_EQ(root.ReadFile("installed.txt"), "upd-7\n");
    const auto downloads = lab.Lines("update");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_TRUE(downloads[0].value("tls", false));
    const auto units = SimActions(root, "transient");
    ASSERT_EQ(units.size(), 1u) << root.ReadFile("sim/actions.jsonl");
    ASSERT_EQ(units[0]["args"].size(), 2u);
    EXPECT_TRUE(units[0]["args"][0].get<std::string>().ends_with("/kestrum-install"));
    EXPECT_EQ(units[0]["args"][1], root / (std::string(kUpdateFolder) + "kestrum-7.sh"));
    EXPECT_EQ(SimActions(root, "run").at(0)["program"], "/bin/sh");
    EXPECT_FALSE(Reported(lab, "<update id=\"upd-7\""));
    ASSERT_TRUE(station.Stop().has_value());
  }
  Station again(root, lab.TlsContextUrl(), kPassword, R"({"computer_name": "LAB-07"})", {}, keyStore);
  EXPECT_TRUE(lab.WaitFor(
      [](const json& line) {
        return line.value("request", "").find(R"(<update id="upd-7" state="true")") != std::string::npos;
      },
      seconds(30)))
      << again.Log();
  // The order is the one just installed: it is not downloaded again.
  EXPECT_EQ(lab.Lines("update").size(), 1u);
}

TEST(Updates, AnOrderOverPlainHttpIsRefusedAndReported) {
  TempRoot root;
  root.WriteFile("lab/kestrum-7.sh", "echo upd-7 > \"$KESTRUM_ROOT/installed.txt\"\n");
  LabServer lab(root, kPassword, UpdateScenario(root));
  Station station(root, lab.GuardContextUrl(), kPassword);
  EXPECT_TRUE(lab.WaitFor(
      [](const json& line) {
        return line.value("request", "").find(R"(<update id="upd-7" state="false" error="win-4")") !=
               std::string::npos;
      },
      seconds(30)))
      << station.Log();
  EXPECT_TRUE(station.WaitForLog("Update id=upd-7 refused", seconds(5)));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_TRUE(lab.Lines("update").empty());
  EXPECT_TRUE(SimActions(root, "transient").empty());
  EXPECT_FALSE(root.Exists(kUpdateFolder));
}

}  // namespace
}  // namespace kestrum
