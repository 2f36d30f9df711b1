#pragma once
// The tool's start: the administrator test, the switches for the custom-login
// user and the desktop entry, the unattended setup, or the settings window.
#include "manager/command_line.h"

namespace kestrum {

// Runs the tool as the switches and the station's state decide; the exit code.
int RunManager(int& argc, char** argv, const TManagerSwitches& ASwitches);

}  // namespace kestrum
