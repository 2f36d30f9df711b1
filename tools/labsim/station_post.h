#pragma once
// The HTTP way of a command: one POST to the station's command port on 127.0.0.1.
#include <chrono>
#include <string>

#include "tools/labsim/station_commands.h"

namespace kestrum::labsim {

THttpReply PostToStation(int port, const std::string& body, std::chrono::milliseconds wait);

}  // namespace kestrum::labsim
