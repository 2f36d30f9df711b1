// kestrum-restart <service>: restarts the station service's unit when the
// service asks for it (a fatal error of one of its workers), backing off when
// the restarts follow each other within the hour.
#include <chrono>
#include <iostream>
#include <thread>

#include "common/utils.h"
#include "platform/platform.h"
#include "service/restart/restart_helper.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: kestrum-restart <service>" << std::endl;
    return 2;
  }
  try {
    auto& system = kestrum::platform::Current();
    kestrum::TRestartHelperContext context{
        .Services = system.ServiceControl(),
        .EventLog = system.EventLog(),
        .StateFile = kestrum::GetDataFolder() + "restart.state",
        .Now = [] {
          return static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count());
        },
        .Sleep = [](std::chrono::seconds APause) { std::this_thread::sleep_for(APause); },
    };
    return kestrum::RunRestartHelper(argv[1], context);
  } catch (const std::exception& e) {
    std::cerr << "kestrum-restart: " << e.what() << std::endl;
    return 1;
  }
}
