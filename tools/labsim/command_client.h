#pragma once
// "labsim send": orders one command through the control socket of a running
// labsim, prints the station's answer readably and saves its pictures and
// archives as files.
#include <string>
#include <vector>

namespace kestrum::labsim {

// The arguments after "send"; answers the exit code.
int RunSendCommand(const std::vector<std::string>& args);

}  // namespace kestrum::labsim
