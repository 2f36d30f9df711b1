#pragma once
// The service program's command line for a person at a shell: the text that
// "--help" prints (the manual page says the same).
#include <string>
#include <vector>

namespace kestrum {

// "-help", "--help", "/help", "-h", "-?" or "/?" among the arguments (any letter case).
bool AsksForHelp(const std::vector<std::string>& AArguments);

std::string KeeperHelpText();

}  // namespace kestrum
