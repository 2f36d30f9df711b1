#pragma once
// The floating "Click Here to Logoff" button of an unlocked session: shown as
// the settings or the product key say, sized, coloured and placed by them, and
// hidden while the lock form is up. A click asks for confirmation in
// StationDesk's own dialog; the service carries out the action it chooses.
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "common/local_link.h"
#include "uimodule/logoff_button_look.h"

namespace kestrum {

class TMainApplication;

// A push button that fills its face with a colour of its own when it has one
// (darker while pressed, lighter under the mouse), else the style's.
class TColorButton : public QPushButton {
 public:
  explicit TColorButton(const QString& AText, QWidget* AParent);
  // nullopt: the style's button face.
  void SetBackgroundColor(std::optional<TRgb> AColor);
  void SetFontColor(std::optional<TRgb> AColor);
  bool UseCustomColor() const { return FBackgroundColor.has_value(); }
  std::optional<TRgb> BackgroundColor() const { return FBackgroundColor; }
  std::optional<TRgb> FontColor() const { return FFontColor; }

 protected:
  void paintEvent(QPaintEvent* AEvent) override;

 private:
  std::optional<TRgb> FBackgroundColor;
  std::optional<TRgb> FFontColor;
};

class TLogoffButtonForm : public QWidget {
 public:
  static constexpr int kDesignWidth = 137;
  static constexpr int kDesignHeight = 22;
  static constexpr int kDesignFontSize = 8;
  static constexpr const char* kQuestion = "Do you really want to log out?";
  static constexpr const char* kQuestionTitle = "Kestrum System";

  TLogoffButtonForm(TMainApplication& AApplication, bool APluginPresent);

  void SetSwitches(const std::vector<locallink::TUISwitch>& ASwitches);
  // Shown when the settings or switches say so and the lock form is not up.
  void ShowIfNeed(bool ALockFormShown);
  void ChangeFormPosition();
  // The confirmation's answer, for tests: true asks the service.
  void SetConfirmation(std::function<bool()> AConfirm) { FConfirm = std::move(AConfirm); }
  TColorButton& Button() { return *LogoffButton; }

 private:
  void ButtonClick();
  bool Confirm();

  TMainApplication& FApplication;
  const bool FPluginPresent;
  std::vector<locallink::TUISwitch> FSwitches;
  TColorButton* LogoffButton;
  std::function<bool()> FConfirm;
  bool FAsking = false;
  const int FDefaultWidth = kDesignWidth;
  const int FDefaultHeight = kDesignHeight;
  const int FDefaultFontSize = kDesignFontSize;
};

}  // namespace kestrum
