/*
 * Tracks the user logged in through the custom login and reports each change. Login swaps the
 * stored name under FLock and then tells the journal the previous and new names, outside the lock.
 * LoginUser and LoginDomainUser differ in how they qualify the name, and only LoginUser keeps the
 * bare name in the key store and writes the logon event. LogoutUser reverses this: it clears the
 * name, reports the logoff, deletes the key and writes the logoff event. Key-store failures are
 * logged, never raised.
 */
#include "service/control/custom_login_processor.h"

#include <stdexcept>
#include <utility>

#include "common/logger.h"
#include "platform/platform.h"
#include "service/serverlink/logon_event.h"

namespace kestrum {

namespace {

// A failed key-store write is only logged, so the login it belongs to still completes.
void WriteUsername(const std::string& AUserName) {
  try {
    platform::Current().KeyStore().Write(TCustomLoginProcessor::kUsernameKey, TCustomLoginProcessor::kUsernameValue,
                                         platform::TRegValue::FromString(AUserName));
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Can not write the custom user's name - ") + e.what());
  }
}

void DeleteUsername() {
  try {
    platform::Current().KeyStore().Delete(TCustomLoginProcessor::kUsernameKey,
                                               TCustomLoginProcessor::kUsernameValue);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Can not remove the custom user's name - ") + e.what());
  }
}

}  // namespace

TCustomLoginProcessor::TCustomLoginProcessor(TCustomLoginContext AContext) : FContext(std::move(AContext)) {
  // Checked once here because every login and logout calls the journal without testing it.
  if (FContext.Journal == nullptr) throw std::invalid_argument("The custom login processor needs the journal");
}

std::string TCustomLoginProcessor::currentUser() const {
  std::lock_guard lock(FLock);
  return FCurrentUser;
}

void TCustomLoginProcessor::Login(const std::string& AQualified, const std::string& AFullName,
                                  std::unique_ptr<TParameterList> AParamList, bool AIsAdmin) {
  std::string previous;
  {
    std::lock_guard lock(FLock);
    // The previous name comes out of the same locked exchange, so two concurrent logins each
    // report the name they actually replaced. The journal call then runs with FLock released.
    previous = std::exchange(FCurrentUser, AQualified);
  }
  FContext.Journal->UserChanged(previous, AQualified, "", AFullName, std::move(AParamList), AIsAdmin);
}

void TCustomLoginProcessor::LoginUser(const std::string& UserName, const std::string& FullName,
                                      std::unique_ptr<TParameterList> ParamList) {
  TLogger::Fine("login custom user - " + UserName);
  // The journal gets the qualified name, e.g. "LAB7\bob" for computer "LAB7", while the key store
  // keeps just "bob".
  Login(FContext.ComputerName + "\\" + UserName, FullName, std::move(ParamList), false);
  WriteUsername(UserName);
  platform::Current().EventLog().ReportInformation(kEventSource, kLoggedOnEvent,
                                                   "Kestrum user was successfully logged on.");
  if (FContext.Wake) FContext.Wake();
}

void TCustomLoginProcessor::LoginDomainUser(const std::string& UserName, const std::string& Domain,
                                            std::unique_ptr<TParameterList> ParamList, bool IsAdmin) {
  TLogger::Fine("login custom user - " + UserName);
  // A domain login passes the user name as the full name and writes neither the key-store value
  // nor the logon event.
  Login(Domain + "\\" + UserName, UserName, std::move(ParamList), IsAdmin);
  if (FContext.Wake) FContext.Wake();
}

void TCustomLoginProcessor::LogoutUser() {
  TLogger::Fine("Logout custom user");
  std::string previous;
  {
    std::lock_guard lock(FLock);
    previous = std::exchange(FCurrentUser, std::string());
  }
  // The change from the previous user to nobody goes through the shorter UserChanged overload,
  // which has no full name or parameter list.
  FContext.Journal->UserChanged(previous, "", "", false);
  DeleteUsername();
  platform::Current().EventLog().ReportInformation(kEventSource, kLoggedOffEvent,
                                                   "Kestrum user was successfully logged out.");
  if (FContext.Wake) FContext.Wake();
}

}  // namespace kestrum
