// The apply wizard of the settings window end to end in-process, on Qt's
// offscreen platform against a real labsim: registration through the dialog,
// stop, save, test, start, each step one line; cancelling the dialog skips only
// the registration; placeholders are never saved.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "common/settings.h"
#include "common/utils.h"
#include "manager/main_form.h"
#include "manager/message_box.h"
#include "manager/messages_form.h"
#include "manager/password_digest.h"
#include "manager/register_form.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/sim_actions.h"
#include "tests/unit/manager/offscreen_application.h"

namespace kestrum {
namespace {

using nlohmann::json;
using testing::LabServer;
using testing::PasswordHash;

// Both the lab server's connection password and the one typed into the form, so the saved hash can
// be compared with PasswordHash of it.
constexpr const char* kPassword = "lab secret 7";

// Without AKnown the scenario lists no stations, so LAB-07 has no record and the wizard opens the
// registration dialog. With it, LAB-07 is known in Room 1. The directory entries carry no
// department, so every room offers the single image and model.
json Scenario(bool AKnown) {
  json scenario = {{"accept_unknown_stations", false},
                   {"directory",
                    {{"rooms", json::array({json{{"id", "11"}, {"name", "Room 1"}}, json{{"id", "12"}, {"name", "Room 2"}}})},
                     {"images", json::array({json{{"id", "21"}, {"name", "Lab Image"}}})},
                     {"models", json::array({json{{"id", "31"}, {"name", "Desk PC"}}})}}}};
  if (AKnown) scenario["stations"] = {{"LAB-07", {{"settings", {{"room_name", "Room 1"}}}}}};
  return scenario;
}

class ManagerWizard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureOffscreenApplication(); }
  void SetUp() override {
    FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
    FRoot.WriteFile("sim/services.json",
                    R"([{"name": "KestrumStationKeeper", "executable": "/opt/kestrum/stationkeeper", "state": "running"}])");
    SetMessageBoxHook([this](QMessageBox::Icon, const QString& title, const QString& text) {
      FBoxes.push_back((title + ": " + text).toStdString());
    });
  }
  void TearDown() override { SetMessageBoxHook({}); }

  // Answers the registration dialog when it opens: a room and OK, or Cancel.
  // Looks for it every 50 ms, for at most a minute (the test's own wait).
  void AnswerDialog(bool AAccept, int ATries = 1200) {
    // The timer belongs to FTimers, and each miss schedules one more single shot until the tries
    // run out or Apply has returned.
    QTimer::singleShot(50, &FTimers, [this, AAccept, ATries] {
      // The dialog is found only once it is the active modal widget; anything else counts as a
      // miss.
      auto* dialog = dynamic_cast<TRegisterForm*>(QApplication::activeModalWidget());
      if (dialog == nullptr) {
        if (ATries > 0 && !FWizardEnded) AnswerDialog(AAccept, ATries - 1);
        return;
      }
      FDialogShown = true;
      if (!AAccept) return dialog->reject();
      // Index 1 is Room 2, id 12, which the server's add_ws line must carry.
      dialog->ComboRoom()->setCurrentIndex(1);
      dialog->ComboImage()->setCurrentIndex(0);
      dialog->ComboModel()->setCurrentIndex(0);
      QTest::mouseClick(dialog->ButtonOK(), Qt::LeftButton);
    });
  }

  // Runs the wizard to its end; the lines of the messages window.
  QStringList Apply(TMainForm& AForm) {
    QTest::mouseClick(AForm.ButtonOk(), Qt::LeftButton);
    const bool done = QTest::qWaitFor(
        [&] { return AForm.Messages() != nullptr && AForm.Messages()->ButtonFinish()->isEnabled(); }, 60000);
    EXPECT_TRUE(done);
    // Stops further dialog polling, which is only scheduled by AnswerDialog.
    FWizardEnded = true;
    return AForm.Messages() ? AForm.Messages()->Lines() : QStringList();
  }

  testing::TempRoot FRoot;
  testing::ScopedPlatform FPlatform{FRoot};
  std::vector<std::string> FBoxes;
  bool FDialogShown = false;
  bool FWizardEnded = false;
  // Owns the pending timers: none fires after the test.
  QObject FTimers;
};

TEST_F(ManagerWizard, AnUnknownStationIsRegisteredThenTheServiceRestartedWithTheNewSettings) {
  LabServer lab(FRoot, kPassword, Scenario(false));
  TMainForm form;
  form.show();
  form.EditServerUrl()->setText(QString::fromStdString(lab.GuardContextUrl()));
  QTest::keyClicks(form.EditConnectionPassword(), kPassword);
  // Eight characters, the minimum the unlock check accepts, typed into both fields.
  QTest::keyClicks(form.EditScreenUnlockPassword(), "eight ch");
  QTest::keyClicks(form.EditConfirmScreenLockPassword(), "eight ch");
  AnswerDialog(true);
  const QStringList lines = Apply(form);

  EXPECT_TRUE(FDialogShown);
  EXPECT_TRUE(FBoxes.empty()) << FBoxes.front();
  // Registration comes before stopping and saving, and the Room line names the room chosen in the
  // dialog, not the first one.
  EXPECT_EQ(lines.mid(0, 4), (QStringList{"+ Workstation has been added successfully",
                                          "+ Kestrum Guard Service has been stopped", "+ Settings are saved",
                                          "+ Room : Room 2"}))
      << lines.join("\n").toStdString();
  EXPECT_TRUE(lines.contains("+ Kestrum Guard Service successfully started")) << lines.join("\n").toStdString();
  EXPECT_EQ(lines.last(), "  Click Finish to exit the Setup Wizard.");
  const auto added = lab.Lines("add_ws");
  ASSERT_EQ(added.size(), 1u);
  // Room index 1 in the dialog sent id 12 to the server.
  EXPECT_EQ(added[0]["placement"]["room"]["id"], "12");

  TSettings saved;
  ASSERT_TRUE(saved.LoadFromFile(TSettings::DefaultFileName()));
  EXPECT_EQ(saved.ServerUrl(), lab.GuardContextUrl());
  EXPECT_EQ(saved.PasswordHash(), PasswordHash(kPassword));
  // The new unlock password is stored as its digest, never as typed.
  EXPECT_EQ(TUtils::ReadRegistryKey(kUnlockPasswordValue), PasswordHash("eight ch"));
  const auto services = testing::SimActions(FRoot, "service");
  // Only two service operations: the stop before saving and the start after it.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0]["op"], "stop");
  EXPECT_EQ(services[1]["op"], "start");

  // "Back" returns to the window, which may apply again.
  QTest::mouseClick(form.Messages()->ButtonBack(), Qt::LeftButton);
  // Back re-enables OK, so the window can run the wizard again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.ButtonOk()->isEnabled(); }, 5000));
}

TEST_F(ManagerWizard, StoredPasswordsStayAndACancelledRegistrationOnlySkipsItself) {
  LabServer lab(FRoot, kPassword, Scenario(false));
  // Nothing is typed in this test, so every password field keeps its placeholder and the stored
  // values must survive.
  testing::WriteStationSettings(FRoot, lab.GuardContextUrl(), kPassword, 8087);
  TUtils::WriteRegistryKey(kUnlockPasswordValue, "stored-digest");
  TMainForm form;
  form.show();
  AnswerDialog(false);
  const QStringList lines = Apply(form);

  EXPECT_TRUE(FDialogShown);
  // Cancelling sends no add_ws, yet stopping and saving still run.
  EXPECT_TRUE(lab.Lines("add_ws").empty());
  EXPECT_EQ(lines.mid(0, 2), (QStringList{"+ Kestrum Guard Service has been stopped", "+ Settings are saved"}))
      << lines.join("\n").toStdString();
  EXPECT_TRUE(lines.contains("- Client workstation does not have a record on the server"))
      << lines.join("\n").toStdString();
  TSettings saved;
  ASSERT_TRUE(saved.LoadFromFile(TSettings::DefaultFileName()));
  EXPECT_EQ(saved.PasswordHash(), PasswordHash(kPassword));
  // The stored digest is not replaced by a digest of the placeholder.
  EXPECT_EQ(TUtils::ReadRegistryKey(kUnlockPasswordValue), "stored-digest");
}

TEST_F(ManagerWizard, AServiceThatDoesNotStartIsAFailureLineWithTheReason) {
  LabServer lab(FRoot, kPassword, Scenario(true));
  testing::WriteStationSettings(FRoot, lab.GuardContextUrl(), kPassword, 8087);
  TUtils::WriteRegistryKey(kUnlockPasswordValue, "stored-digest");
  // A station without the service: its state reads as stopped, and its start fails.
  FRoot.WriteFile("sim/services.json", "[]");
  TMainForm form;
  form.show();
  // The station is known, so no dialog is expected and none is answered.
  QTest::mouseClick(form.ButtonOk(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return form.Messages() != nullptr && form.Messages()->ButtonFinish()->isEnabled(); }, 60000));
  const QStringList lines = form.Messages()->Lines();
  // The missing service reads as stopped, so the first line reports it and no stop is attempted.
  EXPECT_EQ(lines.first(), "+ Kestrum Guard Service already stopped");
  EXPECT_TRUE(lines.contains("- Kestrum Guard service could not be started!")) << lines.join("\n").toStdString();
  // The start failure is followed by its reason as a line of its own.
  EXPECT_TRUE(lines.contains("- The specified service does not exist as an installed service."))
      << lines.join("\n").toStdString();
}

}  // namespace
}  // namespace kestrum
