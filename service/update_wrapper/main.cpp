// kestrum-install <installer>: runs an installer of the update folder (a
// Debian package or a script) for the station service, as a unit of the
// service manager of its own, and confirms its success with the ".ok" marker.
#include <iostream>

#include "service/update_wrapper/install_wrapper.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: kestrum-install <installer>" << std::endl;
    return 2;
  }
  try {
    kestrum::TInstallWrapperContext context{.Run = {}, .Log = std::cerr};
    return kestrum::RunInstallWrapper(argv[1], context);
  } catch (const std::exception& e) {
    std::cerr << "kestrum-install: " << e.what() << std::endl;
    return 1;
  }
}
