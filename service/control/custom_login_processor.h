#pragma once
// Who is logged in through the custom login (the login form of the lock
// screen, or an administrator taken as logged in): reports the change to the
// journal, keeps the user's name in the key store while logged in and writes
// the logon and logoff events of the system's log.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/serverlink/param_list.h"

namespace kestrum {

class TGuardEventsInfo;

struct TCustomLoginContext {
  // The journal that hears of each change; required.
  TGuardEventsInfo* Journal = nullptr;
  // The station's computer name ("<computer>\<user>" is the custom user's name).
  std::string ComputerName;
  // Wakes the ping loop so that the server hears of the change at once.
  std::function<void()> Wake;
};

class TCustomLoginProcessor {
 public:
  // Where the custom user's name is kept while logged in.
  static constexpr const char* kUsernameKey = "Software\\Kestrum Guard";
  static constexpr const char* kUsernameValue = "Username";
  static constexpr const char* kEventSource = "Kestrum Guard";
  static constexpr std::uint32_t kLoggedOnEvent = 0x2000007B;
  static constexpr std::uint32_t kLoggedOffEvent = 0x2000007C;

  explicit TCustomLoginProcessor(TCustomLoginContext AContext);

  void LoginUser(const std::string& UserName, const std::string& FullName, std::unique_ptr<TParameterList> ParamList);
  void LoginDomainUser(const std::string& UserName, const std::string& Domain,
                       std::unique_ptr<TParameterList> ParamList, bool IsAdmin);
  void LogoutUser();
  // The qualified name of the custom user; empty when none.
  std::string currentUser() const;

 private:
  void Login(const std::string& AQualified, const std::string& AFullName, std::unique_ptr<TParameterList> AParamList,
             bool AIsAdmin);

  const TCustomLoginContext FContext;
  mutable std::mutex FLock;
  std::string FCurrentUser;
};

}  // namespace kestrum
