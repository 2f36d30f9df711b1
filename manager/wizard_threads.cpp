/*
 * Runs the settings window's long work on a worker thread and reports each step back to the form
 * through queued calls on the GUI thread. RunSaveSettings tests the connection, asks for
 * registration when the server does not recognise the station, stops the service, saves, checks
 * the connection again and starts the service. It writes a success or failure line for each step.
 * RunTestConnection only checks and reports. AForm is captured by reference and must outlive every
 * queued call.
 */
#include "manager/wizard_threads.h"

#include <chrono>
#include <thread>

#include <QMetaObject>

#include "common/communication.h"
#include "common/logger.h"
#include "common/service_utils.h"
#include "manager/main_form.h"
#include "manager/messages_form.h"
#include "manager/registration_request.h"
#include "manager/unattended_setup.h"
#include "platform/service_control.h"

namespace kestrum {

namespace {

template <typename F>
void InGui(TMainForm& AForm, F&& AAction) {
  // The call returns at once, so the lambda must capture copies rather than references to worker
  // locals.
  QMetaObject::invokeMethod(&AForm, std::forward<F>(AAction), Qt::QueuedConnection);
}

// The form refuses to close while the worker runs, so the GUI thread is there to answer.
template <typename F>
void InGuiAndWait(TMainForm& AForm, F&& AAction) {
  // The worker blocks until the lambda has run, so capturing worker locals such as registration by
  // reference is sound here.
  QMetaObject::invokeMethod(&AForm, std::forward<F>(AAction), Qt::BlockingQueuedConnection);
}

void Line(TMainForm& AForm, bool ASuccess, const std::string& AText) {
  TLogger::Info(std::string(ASuccess ? "Wizard: " : "Wizard failure: ") + AText);
  // The text is copied into the lambda, because AText may already be destroyed when the GUI thread
  // runs it.
  InGui(AForm, [&AForm, ASuccess, text = QString::fromStdString(AText)] {
    if (ASuccess) {
      AForm.Messages()->AddSuccessMessage(text);
    } else {
      AForm.Messages()->AddFailMessage(text);
    }
  });
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

}  // namespace

void RunTestConnection(TMainForm& AForm) {
  const auto outcome = CheckConnection(AForm.Settings(), TCheckForm::Test);
  InGui(AForm, [&AForm, outcome] { AForm.TestConnectionDone(outcome); });
}

void RunSaveSettings(TMainForm& AForm) {
  TSettings& settings = AForm.Settings();
  const auto test = TCommunicationModule::TestConnection(settings);
  InGui(AForm, [&AForm] { AForm.WizardTestDone(); });

  std::string registration;
  // Only a response the server does not recognise leads to the registration question; other
  // results go straight on.
  if (test.Result == rrNotRecognizeResponse) {
    const auto directory = TCommunicationModule::GetStationDirectory(settings);
    InGuiAndWait(AForm, [&] { registration = AForm.AskRegistration(directory.Text); });
  }
  InGuiAndWait(AForm, [&AForm] { AForm.ShowMessagesWindow(); });

  // An empty answer, whether from declining or from no question being asked, skips sending.
  if (!registration.empty()) {
    const auto outcome = SendRegistration(registration, settings);
    Line(AForm, outcome.Success, outcome.Text);
  }

  if (TServiceUtils::ServiceGetStatus(kStationServiceName) == static_cast<int>(platform::TServiceState::Stopped)) {
    Line(AForm, true, "Kestrum Guard Service already stopped");
  } else {
    std::string reason;
    if (!TServiceUtils::ServiceStop(kStationServiceName, reason)) {
      TLogger::Warning("Failed to stop Kestrum Guard Service: " + reason);
      InGui(AForm, [&AForm, reason] { AForm.StopFailed(reason); });
      // Returning here means the settings are not saved while the service runs, and the form gets
      // StopFailed instead of WizardDone.
      return;
    }
    Line(AForm, true, "Kestrum Guard Service has been stopped");
  }

  Pause();
  const bool saved = settings.SaveSettings();
  Line(AForm, saved, saved ? "Settings are saved" : "Settings are not saved");

  Pause();
  const auto check = CheckConnection(settings, TCheckForm::Wizard);
  Line(AForm, check.Success, check.Text);

  Pause();
  std::string reason;
  if (TServiceUtils::ServiceStart(kStationServiceName, reason)) {
    Line(AForm, true, "Kestrum Guard Service successfully started");
  } else {
    Line(AForm, false, "Kestrum Guard service could not be started!\n" + reason);
  }
  // Queued calls to the same form run in order, so WizardDone arrives after every line above.
  InGui(AForm, [&AForm] { AForm.WizardDone(); });
}

}  // namespace kestrum
