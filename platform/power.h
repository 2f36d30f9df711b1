#pragma once
// Restart and shut down the station.
namespace kestrum::platform {

class IPower {
 public:
  virtual ~IPower() = default;
  // True when the system accepted the request.
  virtual bool Reboot() = 0;
  virtual bool PowerOff() = 0;
};

}  // namespace kestrum::platform
