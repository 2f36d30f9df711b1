#include "manager/register_form.h"

#include <tuple>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/ts_utils.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "manager/message_box.h"
#include "manager/registration_request.h"

namespace kestrum {

// Runs the registration dialog. Showing it reloads the lists from ServerDirectory, choosing a room
// narrows models and images to that room's department, and OK checks the fields and stores the
// built request in XmlResponse before accepting. Each combo box is paired with an id vector at the
// same positions, so an item's index is also its id's index, and every fill and filter keeps the
// two in step. ServerURI must be set before OK, because the request takes the MAC of the adapter
// toward it.
TRegisterForm::TRegisterForm(QWidget* AParent)
    : QDialog(AParent),
      FEditStation(new QLineEdit(this)),
      FComboRoom(new QComboBox(this)),
      FComboImage(new QComboBox(this)),
      FComboModel(new QComboBox(this)),
      FMemoSoftware(new QPlainTextEdit(this)),
      FMemoHardware(new QPlainTextEdit(this)),
      FButtonOK(new QPushButton("OK", this)),
      FButtonCancel(new QPushButton("Cancel", this)) {
  setObjectName("RegisterForm");
  setWindowTitle("Register Workstation");
  for (auto* memo : {FMemoSoftware, FMemoHardware}) {
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo->setMinimumHeight(70);
  }
  FButtonOK->setDefault(true);

  auto* fields = new QFormLayout;
  fields->addRow("Station Name", FEditStation);
  fields->addRow("Room", FComboRoom);
  fields->addRow("Image", FComboImage);
  fields->addRow("Model", FComboModel);
  fields->addRow("Specific Software", FMemoSoftware);
  fields->addRow("Specific Hardware", FMemoHardware);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(FButtonOK);
  buttons->addWidget(FButtonCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  setMinimumWidth(420);

  connect(FComboRoom, &QComboBox::currentIndexChanged, this, [this] { ComboRoomChange(); });
  connect(FButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
  connect(FButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TRegisterForm::showEvent(QShowEvent* AEvent) {
  // The dialog refills on every show, so a reused dialog drops its last choices and XmlResponse.
  FillControls(ServerDirectory);
  QDialog::showEvent(AEvent);
}

bool TRegisterForm::FillControls(const std::string& ADirectory) {
  XmlResponse.clear();
  FDirectory = {};
  FRoomIds.clear();
  FImageIds.clear();
  FModelIds.clear();
  // Blocks the room list's signals while it is cleared and refilled, so ComboRoomChange does not
  // run on half-built lists.
  const QSignalBlocker blockRooms(FComboRoom);
  for (auto* combo : {FComboRoom, FComboImage, FComboModel}) combo->clear();
  // The computer's name is proposed even when the directory turns out to be unusable.
  FEditStation->setText(QString::fromStdString(TWinUtils::GetComputerNetName()));

  const auto directory = TStationDirectory::Parse(ADirectory);
  // An unusable directory leaves all three lists empty and FDirectory reset.
  if (!directory) return false;
  FDirectory = *directory;
  // In document order, nothing chosen; images and models are filtered once a room is chosen.
  for (const auto& [combo, objects, ids] : {std::tuple{FComboRoom, &FDirectory.Rooms, &FRoomIds},
                                           std::tuple{FComboImage, &FDirectory.Images, &FImageIds},
                                           std::tuple{FComboModel, &FDirectory.Models, &FModelIds}}) {
    for (const auto& object : *objects) {
      combo->addItem(QString::fromStdString(object.Name));
      ids->push_back(object.Id);
    }
    // An index of -1 leaves nothing chosen, so ChosenId returns empty until the administrator
    // picks an entry.
    combo->setCurrentIndex(-1);
  }
  return true;
}

void TRegisterForm::Offer(QComboBox* ACombo, const std::vector<TServerObject>& AObjects,
                          std::vector<std::string>& AIds, int ADepartmentId) {
  // Read before the list is cleared, so an entry picked under the previous room survives if the
  // new department offers it too.
  const std::string chosen = ChosenId(ACombo, AIds);
  ACombo->clear();
  AIds.clear();
  for (const auto position : EntriesForDepartment(AObjects, ADepartmentId)) {
    ACombo->addItem(QString::fromStdString(AObjects[position].Name));
    AIds.push_back(AObjects[position].Id);
  }
  int index = -1;
  for (std::size_t i = 0; i < AIds.size(); ++i) {
    // For example, with ids {"4","7"} and "7" chosen before, index becomes 1; if "7" is no longer
    // offered, index stays -1 and nothing is chosen.
    if (!chosen.empty() && AIds[i] == chosen) index = static_cast<int>(i);
  }
  ACombo->setCurrentIndex(index);
}

std::string TRegisterForm::ChosenId(const QComboBox* ACombo, const std::vector<std::string>& AIds) {
  const int index = ACombo->currentIndex();
  // Empty both for no choice (-1) and for an index beyond the ids.
  return index >= 0 && static_cast<std::size_t>(index) < AIds.size() ? AIds[static_cast<std::size_t>(index)] : "";
}

void TRegisterForm::ComboRoomChange() {
  const std::string room = ChosenId(FComboRoom, FRoomIds);
  // Clearing the room choice leaves models and images as they are.
  if (room.empty()) return;
  // Stays -1 when the room id is not found, and the -1 is passed to EntriesForDepartment as is.
  int department = -1;
  for (const auto& object : FDirectory.Rooms) {
    if (object.Id == room) {
      department = object.DepartmentId;
      break;
    }
  }
  Offer(FComboModel, FDirectory.Models, FModelIds, department);
  Offer(FComboImage, FDirectory.Images, FImageIds, department);
}

bool TRegisterForm::CheckFields() {
  // Checks run in screen order, except that the model is checked before the image; only the first
  // failure is reported.
  const char* problem = nullptr;
  // A name of only whitespace counts as blank, but the name is sent untrimmed.
  if (Trim(FEditStation->text().toStdString()).empty()) {
    problem = "Station name can not be blank!";
  } else if (ChosenId(FComboRoom, FRoomIds).empty()) {
    problem = "Please choose a value from room list!";
  } else if (ChosenId(FComboModel, FModelIds).empty()) {
    problem = "Please choose a value from model list!";
  } else if (ChosenId(FComboImage, FImageIds).empty()) {
    problem = "Please choose a value from image list!";
  }
  if (problem == nullptr) return true;
  ShowErrorBox(this, problem);
  return false;
}

std::string TRegisterForm::FormXML() const {
  TRegistrationRequest request;
  request.StationName = FEditStation->text().toStdString();
  request.SpecificSoftware = FMemoSoftware->toPlainText().toStdString();
  request.SpecificHardware = FMemoHardware->toPlainText().toStdString();
  request.FillAdapters(ServerURI);
  request.Multisession = TTSUtils::IsTSEnabled();
  request.RoomId = ChosenId(FComboRoom, FRoomIds);
  request.ImageId = ChosenId(FComboImage, FImageIds);
  request.ModelId = ChosenId(FComboModel, FModelIds);
  return request.FormXML();
}

void TRegisterForm::ButtonOKClick() {
  // A failed check keeps the dialog open and leaves XmlResponse empty.
  if (!CheckFields()) return;
  XmlResponse = FormXML();
  accept();
}

}  // namespace kestrum
