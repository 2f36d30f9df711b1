// The settings window and the registration dialog on Qt's offscreen platform:
// fields that fail a check are refused with their box and nothing is written;
// the placeholders of stored passwords are never saved; the dialog filters
// models and images by the room's department.
#include "manager/main_form.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "common/utils.h"
#include "manager/message_box.h"
#include "manager/password_digest.h"
#include "manager/register_form.h"
#include "tests/support/temp_root.h"
#include "tests/unit/manager/offscreen_application.h"

namespace kestrum {
namespace {

// Stored before each test as the unlock password, so each window starts with a placeholder, and
// each test can show that nothing overwrote it.
constexpr const char* kStoredUnlock = "stored-digest";

class ManagerForms : public ::testing::Test {
 protected:
  // Every test of the program shares one QApplication, created before the suite's first test.
  static void SetUpTestSuite() { testing::EnsureOffscreenApplication(); }

  void SetUp() override {
    // The simulated computer name, which the registration dialog puts into its station field.
    FRoot.WriteFile("sim/station.json", R"({"computer_name": "LAB-07"})");
    TUtils::WriteRegistryKey(kUnlockPasswordValue, kStoredUnlock);
    // Collects each box as "title: text", so a test can compare every box raised, in order.
    SetMessageBoxHook([this](QMessageBox::Icon, const QString& title, const QString& text) {
      FBoxes.push_back((title + ": " + text).toStdString());
    });
  }
  // The hook captures this, and the fixture does not outlive the test, so the hook is cleared.
  void TearDown() override { SetMessageBoxHook({}); }

  // Types as a user does: every keystroke is an edit.
  static void Type(QLineEdit* AField, const QString& AText) { QTest::keyClicks(AField, AText); }

  testing::TempRoot FRoot;
  // Declared after FRoot so it is built on the finished temporary root and destroyed before it.
  testing::ScopedPlatform FPlatform{FRoot};
  std::vector<std::string> FBoxes;
};

TEST_F(ManagerForms, FieldsThatFailAChecksAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* unlock;
    const char* confirm;
    const char* connection;  // nullptr: untouched
    const char* port;
    const char* box;
    int page;
    const char* focused;
  };
  // Each row holds the typed values, the one box expected, and the page and field the form must
  // return to. Unlock and connection fields are on page 0, the port on page 1; the third row shows
  // that a valid unlock password still lets the port check refuse.
  const Case cases[] = {
      {"a 7-character unlock password", "seven c", "seven c", nullptr, "8087",
       "Error: Your new password must be at least 8 characters.", 0, "unlock"},
      {"unlock fields that differ", "eight ch", "eight cH", nullptr, "8087",
       "Error: Error entering password! Password fields do not match with each other", 0, "confirm"},
      {"the port 80a, with a good new unlock password", "eight ch", "eight ch", nullptr, "80a",
       "Error: Port value has to be a whole number.", 1, "port"},
      {"a port out of range", nullptr, nullptr, nullptr, "70000", "Error: Port value has to be between 1 and 65535.", 1,
       "port"},
      {"a blank connection password", nullptr, nullptr, "   ", "8087", "Error: Password can not be blank.", 0,
       "connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FBoxes.clear();
    // A new form for each row, so no row inherits edits or placeholders removed by an earlier one.
    TMainForm form;
    form.show();
    // Filled in every row, so the rows differ only in the fields under test.
    form.EditServerUrl()->setText("lab.example");
    // A null row value leaves that field's stored placeholder untouched.
    if (c.unlock) Type(form.EditScreenUnlockPassword(), c.unlock);
    if (c.confirm) Type(form.EditConfirmScreenLockPassword(), c.confirm);
    // Three blanks count as a blank password.
    if (c.connection) Type(form.EditConnectionPassword(), c.connection);
    form.EditPort()->setText(c.port);
    QTest::mouseClick(form.ButtonOk(), Qt::LeftButton);

    // Exactly one box: checking stops at the first field that fails.
    EXPECT_EQ(FBoxes, std::vector<std::string>{c.box});
    EXPECT_EQ(form.Pages()->currentIndex(), c.page);
    const std::map<std::string, QWidget*> fields{{"unlock", form.EditScreenUnlockPassword()},
                                                 {"confirm", form.EditConfirmScreenLockPassword()},
                                                 {"connection", form.EditConnectionPassword()},
                                                 {"port", form.EditPort()}};
    // Focus is put on the refused field, so the user can correct it at once.
    EXPECT_EQ(form.focusWidget(), fields.at(c.focused));
    EXPECT_FALSE(form.Busy());
    EXPECT_TRUE(form.ButtonOk()->isEnabled());
    // Nothing written, nothing changed in memory either.
    EXPECT_EQ(TUtils::ReadRegistryKey(kUnlockPasswordValue), kStoredUnlock);
    EXPECT_FALSE(FRoot.Exists("var/lib/Kestrum Inc/Kestrum Guard/guard.ini"));
    // The URL typed at the start has not reached the in-memory settings, and the port is still
    // 8087 even for "80a" and "70000".
    EXPECT_EQ(form.Settings().ServerUrl(), "");
    EXPECT_EQ(form.Settings().ListenerPort(), 8087);

    // "Test Connection" checks the same settings fields.
    if (std::string(c.focused) == "port" || std::string(c.focused) == "connection") {
      FBoxes.clear();
      QTest::mouseClick(form.ButtonTestConnection(), Qt::LeftButton);
      EXPECT_EQ(FBoxes, std::vector<std::string>{c.box});
      EXPECT_FALSE(form.Busy());
    }
  }
}

TEST_F(ManagerForms, StoredPasswordsShowPlaceholdersThatTypingReplaces) {
  TMainForm form;
  form.show();
  auto fields = form.Fields();
  EXPECT_FALSE(fields.UnlockEdited);
  EXPECT_FALSE(fields.ConnectionEdited);
  // The placeholder is six characters, whatever the length of the stored digest (13 here).
  EXPECT_EQ(form.EditScreenUnlockPassword()->text().size(), 6);
  EXPECT_EQ(form.EditConnectionPassword()->echoMode(), QLineEdit::Password);

  // The first keystroke takes the placeholder away and is kept.
  Type(form.EditConnectionPassword(), "s3cret");
  // A keystroke in the confirm field alone is enough to mark the unlock pair edited.
  Type(form.EditConfirmScreenLockPassword(), "x");
  fields = form.Fields();
  EXPECT_TRUE(fields.ConnectionEdited);
  EXPECT_EQ(fields.ConnectionPassword, "s3cret");
  EXPECT_TRUE(fields.UnlockEdited);
  // Once the pair is edited, the unlock field's placeholder counts as empty and is not kept as a
  // value.
  EXPECT_EQ(fields.UnlockPassword, "");
  EXPECT_EQ(fields.UnlockConfirm, "x");

  // Without a stored unlock password the fields are empty and must be filled.
  TUtils::DeleteRegistryValue(kUnlockPasswordValue);
  TMainForm fresh;
  // With nothing stored, the unlock pair counts as edited from the start, so the checks require
  // it.
  EXPECT_TRUE(fresh.Fields().UnlockEdited);
  EXPECT_EQ(fresh.EditScreenUnlockPassword()->text(), "");
}

// Room 11 is in department 4 and room 12 in department 5; the image and model 33 have no
// department, models 31 and 32 one each.
constexpr const char* kDirectory =
    "<response><result>success</result><station_directory>"
    "<rooms><room id=\"11\" d_id=\"4\"><name>Room 1</name></room><room id=\"12\" d_id=\"5\"><name>Room 2</name></room>"
    "</rooms><images><image id=\"21\"><name>Image</name></image></images>"
    "<models><model id=\"31\" d_id=\"4\"><name>PC 4</name></model><model id=\"32\" d_id=\"5\"><name>PC 5</name></model>"
    "<model id=\"33\"><name>Any PC</name></model></models></station_directory></response>";

// The texts of every entry in the combo box, in list order.
QStringList Items(const QComboBox* ACombo) {
  QStringList items;
  for (int i = 0; i < ACombo->count(); ++i) items << ACombo->itemText(i);
  return items;
}

TEST_F(ManagerForms, TheRegistrationDialogFiltersByTheRoomsDepartment) {
  TRegisterForm form(nullptr);
  ASSERT_TRUE(form.FillControls(kDirectory));
  EXPECT_EQ(form.EditStation()->text(), "LAB-07");
  // No room is chosen yet, so every model is listed.
  EXPECT_EQ(Items(form.ComboModel()), (QStringList{"PC 4", "PC 5", "Any PC"}));
  EXPECT_EQ(form.ComboRoom()->currentIndex(), -1);

  form.ComboRoom()->setCurrentIndex(0);  // Room 1, department 4
  EXPECT_EQ(Items(form.ComboModel()), (QStringList{"PC 4", "Any PC"}));
  EXPECT_EQ(Items(form.ComboImage()), (QStringList{"Image"}));
  form.ComboModel()->setCurrentIndex(1);  // Any PC: listed for every department
  form.ComboRoom()->setCurrentIndex(1);   // Room 2, department 5
  EXPECT_EQ(Items(form.ComboModel()), (QStringList{"PC 5", "Any PC"}));
  // "Any PC" is still in Room 2's list, so the selection survives the change of room.
  EXPECT_EQ(form.ComboModel()->currentText(), "Any PC");
  form.ComboModel()->setCurrentIndex(0);  // PC 5
  form.ComboRoom()->setCurrentIndex(0);
  // PC 5 is not offered for Room 1's department 4, so the model selection is cleared.
  EXPECT_EQ(form.ComboModel()->currentIndex(), -1);

  // Checks in order: the name, then room, model, image.
  form.EditStation()->setText("   ");
  // Blanks alone fail as an empty station name.
  EXPECT_FALSE(form.CheckFields());
  form.EditStation()->setText("LAB-07");
  // Room 1 is chosen but the model was cleared above, so the model box follows.
  EXPECT_FALSE(form.CheckFields());
  form.ComboModel()->setCurrentIndex(0);
  // The filtered image list has no selection, so the image box follows.
  EXPECT_FALSE(form.CheckFields());
  form.ComboImage()->setCurrentIndex(0);
  EXPECT_TRUE(form.CheckFields());
  EXPECT_EQ(FBoxes, (std::vector<std::string>{"Error: Station name can not be blank!",
                                              "Error: Please choose a value from model list!",
                                              "Error: Please choose a value from image list!"}));
  const std::string request = form.FormXML();
  // Room 1, the image and PC 4 give ids 11, 21 and 31, written as room, image, model.
  EXPECT_NE(request.find("<room id=\"11\"/><image id=\"21\"/><model id=\"31\"/>"), std::string::npos) << request;
  // Not a remote-desktop host: no "multisession".
  EXPECT_EQ(request.find("multisession"), std::string::npos);

  // A directory that cannot be used leaves nothing to choose: OK fails at the room.
  FBoxes.clear();
  // A failure answer returns false and empties the lists; the station name is still set, so the
  // room is the first check to fail.
  EXPECT_FALSE(form.FillControls("<response><result>failure</result></response>"));
  EXPECT_EQ(form.ComboRoom()->count(), 0);
  EXPECT_FALSE(form.CheckFields());
  EXPECT_EQ(FBoxes, (std::vector<std::string>{"Error: Please choose a value from room list!"}));
}

}  // namespace
}  // namespace kestrum
