#pragma once
// The apply wizard's window: one line per step, each with a success or failure
// icon (or none), "Finish" (ends the program) and "Back" (closes the window),
// both disabled while the wizard runs.
#include <QDialog>
#include <QStringList>

class QListWidget;
class QProgressBar;
class QPushButton;

namespace kestrum {

class TMessagesForm : public QDialog {
 public:
  explicit TMessagesForm(QWidget* AParent);

  void AddMessage(const QString& AText);
  void AddSuccessMessage(const QString& AText);
  void AddFailMessage(const QString& AText);
  // Running: the animation shows and the buttons are disabled; done: the
  // reverse, with the focus on "Finish".
  void SetRunning(bool ARunning);

  // The lines so far (for the tests and the log).
  QStringList Lines() const;
  QPushButton* ButtonFinish() const { return FButtonFinish; }
  QPushButton* ButtonBack() const { return FButtonBack; }

 private:
  enum class TIcon { None, Success, Failure };
  void Add(const QString& AText, TIcon AIcon);

  QListWidget* FList;
  QProgressBar* FAnimation;
  QPushButton* FButtonFinish;
  QPushButton* FButtonBack;
};

}  // namespace kestrum
