#pragma once
// The worker threads of the settings window ("Test Connection" and the apply
// wizard). They run the requests and the service control; every window action
// is carried to the GUI thread.
namespace kestrum {

class TMainForm;

// The connection check; then the result box.
void RunTestConnection(TMainForm& AForm);
// Test, registration when the server does not know the station, stop, save,
// test, start; each outcome a line of the messages window.
void RunSaveSettings(TMainForm& AForm);

}  // namespace kestrum
