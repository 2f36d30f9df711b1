#pragma once
// The registration dialog: the station's name, a room, an image and a model
// from the server's station directory (images and models filtered by the room's
// department), specific software and hardware; OK builds the "add_workstation"
// request.
#include <string>
#include <vector>

#include <QDialog>

#include "manager/station_directory.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kestrum {

class TRegisterForm : public QDialog {
 public:
  explicit TRegisterForm(QWidget* AParent);

  // The directory text shown by the next FillControls, and the server's base
  // address (for the MAC of the adapter toward it).
  std::string ServerDirectory;
  std::string ServerURI;
  // The request built when OK was pressed; empty before.
  std::string XmlResponse;

  // Fills the dialog from the directory text; false when it is not usable (the
  // lists then stay empty, so that OK is refused at the room).
  bool FillControls(const std::string& ADirectory);
  // Filters models and images for the chosen room, keeping the chosen ones
  // that are still offered.
  void ComboRoomChange();
  // The first failing check is shown in an error box; false then.
  bool CheckFields();
  std::string FormXML() const;

  QLineEdit* EditStation() const { return FEditStation; }
  QComboBox* ComboRoom() const { return FComboRoom; }
  QComboBox* ComboImage() const { return FComboImage; }
  QComboBox* ComboModel() const { return FComboModel; }
  QPushButton* ButtonOK() const { return FButtonOK; }

 protected:
  void showEvent(QShowEvent* AEvent) override;

 private:
  void ButtonOKClick();
  // Rebuilds a list from the entries offered for the department.
  static void Offer(QComboBox* ACombo, const std::vector<TServerObject>& AObjects, std::vector<std::string>& AIds,
                    int ADepartmentId);
  static std::string ChosenId(const QComboBox* ACombo, const std::vector<std::string>& AIds);

  QLineEdit* FEditStation;
  QComboBox* FComboRoom;
  QComboBox* FComboImage;
  QComboBox* FComboModel;
  QPlainTextEdit* FMemoSoftware;
  QPlainTextEdit* FMemoHardware;
  QPushButton* FButtonOK;
  QPushButton* FButtonCancel;

  TStationDirectory FDirectory;
  std::vector<std::string> FRoomIds;
  std::vector<std::string> FImageIds;
  std::vector<std::string> FModelIds;
};

}  // namespace kestrum
